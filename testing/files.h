// Reading and writing whole files in tests.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// What another account may plant at the name of a file the program writes itself, made at `at`
// when constructed, its target inside `outside`: a link to a file, a link to a folder, a FIFO,
// and a FIFO that a reader holds open (so that opening it for writing would not fail for want of
// one). reached() tells what of the program's writing got through it.
class PlantedAtName {
 public:
  enum class Kind { kLinkToFile, kLinkToFolder, kFifo, kFifoWithReader };

  static constexpr Kind kAll[] = {Kind::kLinkToFile, Kind::kLinkToFolder, Kind::kFifo,
                                  Kind::kFifoWithReader};

  PlantedAtName(Kind kind, std::filesystem::path at, const std::filesystem::path& outside)
      : kind_(kind), at_(std::move(at)), target_(outside / "target") {
    switch (kind_) {
      case Kind::kLinkToFile:
        write_file(target_, kTargetText);
        std::filesystem::create_symlink(target_, at_);
        break;
      case Kind::kLinkToFolder:
        std::filesystem::create_directories(target_);
        std::filesystem::create_directory_symlink(target_, at_);
        break;
      case Kind::kFifo:
        ::mkfifo(at_.c_str(), 0666);
        break;
      case Kind::kFifoWithReader:
        ::mkfifo(at_.c_str(), 0666);
        reader_ = ::open(at_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        break;
    }
  }
  PlantedAtName(const PlantedAtName&) = delete;
  PlantedAtName& operator=(const PlantedAtName&) = delete;
  ~PlantedAtName() {
    if (reader_ >= 0) ::close(reader_);
  }

  std::string label() const {
    switch (kind_) {
      case Kind::kLinkToFile:
        return "a link to a file";
      case Kind::kLinkToFolder:
        return "a link to a folder";
      case Kind::kFifo:
        return "a FIFO";
      case Kind::kFifoWithReader:
        return "a FIFO with a reader";
    }
    return {};
  }

  // Empty when the planted entry is still there as it was planted and nothing was written
  // through it; else what was seen.
  std::string reached() const {
    namespace fs = std::filesystem;
    std::error_code ec;
    const auto status = fs::symlink_status(at_, ec);
    const bool link = kind_ == Kind::kLinkToFile || kind_ == Kind::kLinkToFolder;
    if (link ? !fs::is_symlink(status) : !fs::is_fifo(status)) return "the planted entry changed";
    switch (kind_) {
      case Kind::kLinkToFile: {
        const auto text = read_file(target_);
        return text == kTargetText ? "" : "the target file now holds: " + text;
      }
      case Kind::kLinkToFolder: {
        std::string entries;
        for (const auto& entry : fs::directory_iterator(target_, ec)) {
          entries += " " + entry.path().filename().string();
        }
        return entries.empty() ? "" : "the target folder now holds:" + entries;
      }
      case Kind::kFifo:
        return "";
      case Kind::kFifoWithReader: {
        if (reader_ < 0) return "no reader could be opened";
        char bytes[4096];
        const auto n = ::read(reader_, bytes, sizeof bytes);
        return n > 0 ? "the reader got: " + std::string(bytes, static_cast<std::size_t>(n)) : "";
      }
    }
    return {};
  }

 private:
  static constexpr std::string_view kTargetText = "another account's file\n";

  Kind kind_;
  std::filesystem::path at_;
  std::filesystem::path target_;
  int reader_ = -1;
};

}  // namespace velkor::test
