// A stand-in for an outside program (a link opener, say) that records how it was called: put
// its folder first on PATH and the code under test starts it instead of the real one.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

namespace velkor::test {

// Writes the executable script `folder/name`. Each run writes its arguments (argv[1..]), each
// ended by a NUL byte, into a file of its own in `folder/calls`, created under a temporary name
// and renamed, so a call is either absent or complete. Nothing else is done with them.
class RecordingProgram {
 public:
  RecordingProgram(const std::filesystem::path& folder, const std::string& name)
      : calls_(folder / "calls") {
    std::filesystem::create_directories(calls_);
    const auto script = folder / name;
    std::ofstream out(script, std::ios::binary);
    out << "#!/bin/sh\n"
        << "calls='" << calls_.string() << "'\n"
        << "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$calls/$$.tmp\"\n"
        << "mv \"$calls/$$.tmp\" \"$calls/$$.call\"\n";
    out.close();
    ::chmod(script.c_str(), 0755);
  }

  // The argument lists of the finished calls, in no particular order.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(calls_, ec), end; !ec && it != end;
         it.increment(ec)) {
      if (it->path().extension() != ".call") continue;
      std::ifstream in(it->path(), std::ios::binary);
      const std::string bytes{std::istreambuf_iterator<char>(in), {}};
      std::vector<std::string> args;
      std::size_t start = 0;
      for (std::size_t nul; (nul = bytes.find('\0', start)) != std::string::npos; start = nul + 1) {
        args.push_back(bytes.substr(start, nul - start));
      }
      out.push_back(std::move(args));
    }
    return out;
  }

 private:
  std::filesystem::path calls_;
};

}  // namespace velkor::test
