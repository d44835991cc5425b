// The openssl command line, for tests that need results computed outside our code: known-answer
// vectors and throw-away certificates. Runs /usr/bin/openssl (or the first openssl on PATH)
// without a shell; each run is bounded in time.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::test {

// Runs `openssl <args...>` in `dir` with `input` on its standard input and returns what it
// wrote to its standard output, or none when it could not run, failed or took over 30 s.
std::optional<std::string> run_openssl(const std::vector<std::string>& args,
                                       std::string_view input = {},
                                       const std::filesystem::path& dir = {});

// openssl's lowercase hex digest or MAC output (the last field of its line), trimmed.
std::string last_field(std::string_view output);

}  // namespace velkor::test
