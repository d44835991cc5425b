// Reading and writing whole files in tests.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::test {

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Creates the parent folders and replaces the file's content with `text`.
inline void write_file(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// What another process may leave where the program reads a small file, each made at `path` by
// plant(): a FIFO nobody writes, a link to an endless device, a huge sparse file.
struct PlantedFile {
  enum class Kind { kFifo, kEndlessDevice, kHugeSparse };
  Kind kind;
  std::string label;

  bool too_large() const { return kind == Kind::kHugeSparse; }

  void plant(const std::filesystem::path& path) const {
    switch (kind) {
      case Kind::kFifo:
        ::mkfifo(path.c_str(), 0600);
        break;
      case Kind::kEndlessDevice:
        std::filesystem::create_symlink("/dev/zero", path);
        break;
      case Kind::kHugeSparse: {
        std::ofstream huge(path, std::ios::binary);
        huge.seekp(std::streamoff(64) << 30);
        huge << '}';
        break;
      }
    }
  }
};

inline std::vector<PlantedFile> planted_files() {
  return {{PlantedFile::Kind::kFifo, "a FIFO nobody writes"},
          {PlantedFile::Kind::kEndlessDevice, "a link to an endless device"},
          {PlantedFile::Kind::kHugeSparse, "a huge sparse file"}};
}

}  // namespace velkor::test
