// The program's folders, all beside the executable.
#pragma once

#include <filesystem>

namespace velkor::console {

struct Folders {
  std::filesystem::path root;
  std::filesystem::path apps;
  std::filesystem::path dev;
  std::filesystem::path data;
  std::filesystem::path logs;
  std::filesystem::path db;
  std::filesystem::path trust;
  std::filesystem::path cache;
  std::filesystem::path webview;

  // The folder layout under `root`.
  static Folders under(const std::filesystem::path& root);

  // The database file and the sealing key file, both in `db`.
  std::filesystem::path database_file() const { return db / "velkor.db"; }
  std::filesystem::path sealing_key_file() const { return db / "secretbox.key"; }
};

}  // namespace velkor::console
