// Shared by the fuzz harnesses: the input as text, and a scratch folder that lives as long as
// the process (harnesses whose code under test reads files write the input there).
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A folder of its own below the system's temporary folder, removed at exit (by the destructor
// of the object that holds its path, so that the path is still whole when it is removed).
inline const std::filesystem::path& scratch_dir() {
  struct Scratch {
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("velkor-fuzz-" + std::to_string(::getpid()));
    Scratch() { std::filesystem::create_directories(path); }
    ~Scratch() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
  };
  static const Scratch scratch;
  return scratch.path;
}

// Replaces `path` with exactly `bytes`.
inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// For a harness's LLVMFuzzerInitialize: libFuzzer tries inputs of at most 4 KiB unless told
// otherwise, and a reader's faults of size (a quadratic step, a copy per level) show only near
// the largest input the program hands it. Adds "-max_len=<bytes>" to the arguments, and the
// time and memory that one input at that cap may take under the sanitizers, so that reaching
// the cap is not taken for a hang or for running out of memory: "-timeout" a minute and 10 s
// per MiB of the cap, at most 5 minutes (the request body harness, the slowest per byte, takes
// about 3.5 s of processor time per MiB: a busy machine's share of that stays within it, a
// reader that is not linear runs past it, and a hang is told within minutes at any cap),
// "-rss_limit_mb" 4 GiB and 16 MiB per MiB of the cap (libFuzzer's own copies of the input, the
// reader's, and the sanitizers' share of each). A flag the command line names itself is left as
// it is.
inline int use_input_cap(int* argc, char*** argv, std::size_t bytes) {
  const std::size_t mib = (bytes + (1u << 20) - 1) >> 20;
  static std::vector<std::string> flags;
  flags = {"-max_len=" + std::to_string(bytes),
           "-timeout=" + std::to_string(std::min<std::size_t>(60 + 10 * mib, 300)),
           "-rss_limit_mb=" + std::to_string(4096 + 16 * mib)};
  static std::vector<char*> args;
  args.assign(*argv, *argv + *argc);
  for (auto& flag : flags) {
    const std::string_view name = std::string_view(flag).substr(0, flag.find('=') + 1);
    if (std::none_of(*argv + 1, *argv + *argc,
                     [&](const char* arg) { return std::string_view(arg).starts_with(name); })) {
      args.push_back(flag.data());
    }
  }
  args.push_back(nullptr);
  *argc = static_cast<int>(args.size()) - 1;
  *argv = args.data();
  return 0;
}

// A place in a harness that its committed corpus must reach: the point where the code under test
// took the input in and gave back something of substance (a document read, a line replayed),
// not one of its first refusals. Declared at namespace scope, so that it exists before any input
// is run; the harness calls it for each input that gets there. The replay of the corpus
// (replay_main.cpp) fails when a place was reached by none of its inputs: a harness that hands
// its reader nothing it reads (a file of a name the reader passes over, a fixture that refuses
// everything) tests nothing. libFuzzer's runs only count.
class Reach {
 public:
  explicit Reach(const char* what) : what_(what) { all().push_back(this); }
  Reach(const Reach&) = delete;
  Reach& operator=(const Reach&) = delete;

  void operator()() { ++count_; }
  const char* what() const { return what_; }
  std::size_t count() const { return count_; }

  // Every place of the harness, in the order declared.
  static std::vector<const Reach*>& all() {
    static std::vector<const Reach*> places;
    return places;
  }

 private:
  const char* what_;
  std::size_t count_ = 0;
};

// Ends the process the way a sanitizer report does, so the fuzzer keeps the input.
[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

}  // namespace velkor::fuzz
