/*
 * Runs openssl as a child process without a shell. Its standard input and output go through files
 * in a scratch folder for the run, and its errors are discarded. The parent polls for the child's
 * exit until a 30 s deadline and then reads the output file. last_field pulls the final token out
 * of such output.
 */
#include "testing/openssl_cli.h"

#include <fcntl.h>
#include <spawn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

// Passed to the child so that it inherits this process's environment.
extern char** environ;

namespace velkor::test {

namespace {

namespace fs = std::filesystem;

// A scratch folder for one run, removed when done.
struct Scratch {
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "velkor-openssl-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place; on failure `path` stays empty and run_openssl gives
    // up.
    if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
  }
  ~Scratch() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
  fs::path path;
};

}  // namespace

std::optional<std::string> run_openssl(const std::vector<std::string>& args,
                                       std::string_view input, const fs::path& dir) {
  Scratch scratch;
  if (scratch.path.empty()) return std::nullopt;
  const fs::path in = scratch.path / "stdin";
  const fs::path out = scratch.path / "stdout";
  // Input comes from a file rather than a pipe, so nothing has to feed the child while it runs;
  // empty input gives an empty standard input.
  std::ofstream(in, std::ios::binary) << input;

  std::vector<std::string> argv_text{"openssl"};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers point into argv_text's strings, which outlive the spawn; the list must end with
  // nullptr.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // The child changes to `dir` before running, so relative paths in `args` are resolved there.
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::nullopt;

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int status = 0;
  for (;;) {
    // WNOHANG returns 0 while the child runs; the loop checks again every 2 ms.
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0) return std::nullopt;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // A signal or a nonzero exit gives none; the output file is read only after exit, so it is
  // complete.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  std::ifstream result(out, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(result), std::istreambuf_iterator<char>());
}

// For "SHA2-256(stdin)= ABCD\n": the newline is trimmed, the last space or '=' is found before
// ABCD, and the result is "abcd". Text with neither character is returned whole.
std::string last_field(std::string_view output) {
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r' || output.back() == ' '))
    output.remove_suffix(1);
  const auto space = output.find_last_of(" =");
  if (space != std::string_view::npos) output.remove_prefix(space + 1);
  std::string text(output);
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace velkor::test
