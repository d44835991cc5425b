#include "os/process_spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "testing/eventually.h"
#include "testing/recording_program.h"
#include "testing/scoped.h"

namespace velkor::os {
namespace {

using test::eventually;

// The folder goes ahead of the inherited PATH so its program is found before any system one of
// that name; with PATH unset, the usual system folders stay searchable after it.
std::string path_with_first(const std::filesystem::path& folder) {
  const char* old = std::getenv("PATH");
  return folder.string() + ":" + (old ? old : "/usr/bin:/bin");
}

TEST(SpawnDetached, HandsEachArgumentOverAsItIsWithoutAShell) {
  test::TempDir dir;
  test::RecordingProgram program(dir.path(), "velkor-stand-in");
  test::ScopedEnv path("PATH", path_with_first(dir.path()));
  // What a shell would split, expand, run or read as an option.
  const std::vector<std::string> args = {
      "two words", "$(touch pwned)", "a;b|c&d`id`", "'\"quoted\"'", "-n", "",
      "*",         "${IFS}x",        "路径"};

  ASSERT_TRUE(spawn_detached("velkor-stand-in", args));

  // Polled because the child runs on its own; exactly one recorded call means the program ran
  // once.
  ASSERT_TRUE(eventually([&] { return program.calls().size() == 1; }));
  EXPECT_EQ(program.calls()[0], args);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "pwned"));
}

TEST(SpawnDetached, AProgramNotFoundIsTheSystemsError) {
  test::TempDir empty;
  test::ScopedEnv path("PATH", empty.path().string());
  auto spawned = spawn_detached("velkor-no-such-program", std::vector<std::string>{"x"});
  ASSERT_FALSE(spawned);
  // An empty folder as the whole PATH leaves execvp nothing to find, so the text is strerror of
  // ENOENT.
  EXPECT_EQ(spawned.error(), "No such file or directory");
}

// A child that outlives the process must not hold its descriptors (a folder lock, a socket).
TEST(SpawnDetached, TheChildGetsNoDescriptorOfTheParentBeyondTheStandardThree) {
  test::TempDir dir;
  const int kProbeFd = 57;
  // The directory is moved to a fixed number that the script looks up under /proc, so the check
  // does not depend on which number open returned; only spawn_detached's own closing can keep it
  // from the child.
  const int opened = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);  // no O_CLOEXEC
  ASSERT_GE(opened, 0);
  ASSERT_EQ(::dup2(opened, kProbeFd), kProbeFd);
  ::close(opened);
  {
    std::ofstream script(dir.path() / "velkor-fd-probe", std::ios::binary);
    // The line goes to out.tmp and is renamed to out, so the poll for out never reads a
    // half-written line.
    script << "#!/bin/sh\n"
           << "if [ -e /proc/$$/fd/" << kProbeFd << " ]; then r=open; else r=closed; fi\n"
           << "read line; echo \"$r stdin=$line.\" > '" << (dir.path() / "out.tmp").string()
           << "'\n"
           << "mv '" << (dir.path() / "out.tmp").string() << "' '" << (dir.path() / "out").string()
           << "'\n";
  }
  std::filesystem::permissions(dir.path() / "velkor-fd-probe", std::filesystem::perms::owner_all);
  test::ScopedEnv path("PATH", path_with_first(dir.path()));
  // Our standard input holds a line the child must not see.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  ASSERT_EQ(::write(pipe_fds[1], "ours\n", 5), 5);
  ::close(pipe_fds[1]);
  // Our standard input becomes a pipe holding "ours"; it is put back right after the call, which
  // returns once the child runs.
  const int saved_stdin = ::dup(STDIN_FILENO);
  ::dup2(pipe_fds[0], STDIN_FILENO);
  ::close(pipe_fds[0]);

  auto spawned = spawn_detached("velkor-fd-probe", std::vector<std::string>{});
  ::dup2(saved_stdin, STDIN_FILENO);
  ::close(saved_stdin);
  ::close(kProbeFd);
  ASSERT_TRUE(spawned) << spawned.error();

  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(dir.path() / "out"); }));
  std::ifstream in(dir.path() / "out");
  std::string result;
  std::getline(in, result);
  EXPECT_EQ(result, "closed stdin=.");  // and standard input reads as empty
}

}  // namespace
}  // namespace velkor::os
