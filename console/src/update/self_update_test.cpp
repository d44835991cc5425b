// The updater against an update server on loopback: the notice decides what may be installed,
// the download is bounded and checked, and `velkor` is only ever the old or the complete new
// executable.
#include "console/src/update/self_update.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "console/src/testing/command_test_support.h"
#include "console/src/testing/update_test_support.h"
#include "store/settings.h"
#include "store/store.h"
#include "testing/eventually.h"
#include "testing/files.h"
#include "testing/scoped.h"

namespace velkor::console {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::sha256_hex;
using test::WindowShell;
using test::zip_of;
using velkor::test::eventually;
using velkor::test::read_file;
using velkor::test::TempDir;
using velkor::test::write_file;

// The executable each case starts with as `velkor`. Checks compare `velkor` and `velkor.old` with
// it byte for byte to tell the old program from the new one.
constexpr std::string_view kOldProgram = "#!/bin/sh\necho old\n";
// Equal to the default min_executable_bytes of UpdaterLimits, so the test executables are just
// large enough to be accepted. The 999,999-byte case below sits one byte under it.
constexpr std::size_t kExecutableBytes = 1000000;

// An executable of exactly `size` bytes: a script that says which one it is, padded.
std::string program_of(std::string_view word, std::size_t size) {
  // The size is passed through so that archives built from these programs reach exact byte counts,
  // which the size checks then compare against.
  return test::script_of("echo " + std::string(word), size);
}

// The update server: fixed archives, an empty body, a 404, bodies larger than a cap (with and
// without a stated length), and a body that sends a few bytes and then waits at a gate the
// test opens (at most 60 s; the server opens it when it stops).
class UpdateServer {
 public:
  // Handlers are registered before binding. The server binds an ephemeral port on loopback and
  // serves on its own thread, so each fixture has a private server whose address only its own test
  // knows.
  UpdateServer() {
    // stall_requests_ is atomic and is counted outside mutex_, so stall_requests() can be read
    // while a /stall provider waits at the gate.
    server_.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      ++stall_requests_;
      res.set_chunked_content_provider("application/zip",
                                       [this](std::size_t offset, httplib::DataSink& sink) {
                                         // The first call, at offset 0, sends four bytes and
                                         // returns, so the updater reports a download piece before
                                         // the stall. A later call blocks at the gate; wait_for
                                         // with a predicate releases mutex_ while it waits, so
                                         // open_gate() and put() can still take it.
                                         if (offset == 0) return sink.write("PK\x03\x04", 4);
                                         std::unique_lock lock(mutex_);
                                         gate_.wait_for(lock, 60s, [&] { return open_; });
                                         // Once the gate opens (or after 60 s) the body ends with
                                         // four more bytes. An 8-byte body matches no digest these
                                         // tests use, so a download that survives the wait ends in
                                         // the checksum refusal.
                                         sink.write("rest", 4);
                                         sink.done();
                                         return true;
                                       });
    });
    // The body is sent chunked with no stated length, so the updater learns no total. This handler
    // does not touch requests_, which is why the streamed over-cap case expects no counted
    // download.
    server_.Get("/unsized", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider(
          "application/zip", [this](std::size_t offset, httplib::DataSink& sink) {
            const std::string& body = bodies_.at("/unsized");
            // Each call writes the rest of the body from `offset`. For example, a 3000-byte body
            // goes out in one write at offset 0; the next call sees offset 3000 and ends the body
            // with done().
            if (offset < body.size()) return sink.write(body.data() + offset, body.size() - offset);
            sink.done();
            return true;
          });
    });
    // Every request under /files/ is counted under mutex_, a 404 included. Tests compare
    // requests() before and after a run to learn whether the updater reached the server.
    server_.Get(R"(/files/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      ++requests_;
      const auto it = bodies_.find(req.path);
      if (it == bodies_.end()) {
        res.status = 404;
        return;
      }
      // set_content sends a stated length, so these downloads report a total equal to the body's
      // size.
      res.set_content(it->second, "application/zip");
    });
    // bind_to_any_port returns the port it chose. listen_after_bind keeps the server thread busy
    // until stop() is called.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  // The gate is opened first so that a /stall provider blocked in wait_for returns. Otherwise
  // stop() and join() could wait up to 60 s.
  ~UpdateServer() {
    open_gate();
    server_.stop();
    thread_.join();
  }

  // Serves `body` at /files/<name>; returns the address.
  std::string put(std::string_view name, std::string body) {
    // The lock is taken because the server thread reads bodies_ in the /files handler.
    std::lock_guard lock(mutex_);
    const std::string path = "/files/" + std::string(name);
    bodies_[path] = std::move(body);
    // The returned address is the exact string tests give as both the page's url and the notice's
    // url, so the address check passes.
    return url(path);
  }
  void put_unsized(std::string body) { bodies_["/unsized"] = std::move(body); }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // The lock is taken because the counter is written on the server thread.
  int requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  int stall_requests() const { return stall_requests_; }
  // open_ is set under the mutex before notify_all, so a waiter that checks the predicate cannot
  // miss the change and sleep the full 60 s.
  void open_gate() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    gate_.notify_all();
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable gate_;
  bool open_ = false;
  int requests_ = 0;
  std::atomic<int> stall_requests_{0};
  std::map<std::string, std::string> bodies_;
};

class Updater : public ::testing::Test {
 protected:
  // Each test gets a fresh temporary folder with an old `velkor` of mode 0755 and a database file,
  // which every update must leave untouched.
  Updater() {
    write_file(root() / "velkor", kOldProgram);
    ::chmod((root() / "velkor").c_str(), 0755);
    write_file(root() / "db" / "velkor.db", "the operator's data");
  }

  // The program folder is a subfolder of the temporary one, so a test can place a foreign folder
  // ("theirs") beside it, outside the program folder.
  fs::path root() const { return dir_.path() / "home"; }
  fs::path staging() const { return root() / "cache" / "update"; }

  // Every file of the program folder but the database, relative, sorted.
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(root())) {
      if (entry.is_regular_file()) out.push_back(fs::relative(entry.path(), root()).string());
    }
    // Sorting makes the comparisons with fixed vectors independent of directory order.
    std::sort(out.begin(), out.end());
    return out;
  }

  // The notice is passed straight to run() rather than read through stored_update_notice. Each
  // case therefore sets exactly the notice it needs.
  CommandResult update(SelfUpdater& updater, std::string url, std::optional<std::string> sha256,
                       std::optional<UpdateNotice> notice) {
    return updater.run({.url = std::move(url), .sha256 = std::move(sha256)}, notice, shell_);
  }

  std::vector<std::string> phases() const {
    std::vector<std::string> out;
    for (const auto& e : shell_.events()) {
      EXPECT_EQ(e.name, kUpdateProgressEvent);
      out.push_back(e.payload.value("phase", ""));
    }
    return out;
  }

  TempDir dir_;
  WindowShell shell_;
  UpdateServer server_;
};

TEST_F(Updater, PutsTheNoticesExecutableInPlaceKeepsTheOldOneAndAsksForTheRestart) {
  const std::string program = program_of("new", kExecutableBytes);
  // The executable lies in a subfolder and in capitals, beside another file. The test expects the
  // updater to pick it out all the same.
  const std::string archive = zip_of({{"readme.txt", "hello"}, {"bin/VELKOR", program}});
  const std::string url = server_.put("v2.zip", archive);
  const std::string digest = sha256_hex(archive);
  // The stall limit is shortened so that a hung download fails the test within seconds instead of
  // a minute.
  SelfUpdater updater(root(), {.stall = 5s});

  // The page's digest may differ from the notice's in case and surrounding blanks only.
  std::string shouted = digest;
  // Upper case plus surrounding blanks exercise the digest comparison's tolerance. The notice
  // keeps the lower-case digest that sha256_hex returned.
  for (auto& c : shouted) c = static_cast<char>(std::toupper(c));
  const auto result =
      update(updater, url, "  " + shouted + " ", UpdateNotice{"2.0.0", url, digest});
  ASSERT_TRUE(result) << result.error();
  // Success is a value holding JSON null, not an error text.
  EXPECT_EQ(*result, json(nullptr));
  EXPECT_TRUE(updater.restart_pending());

  EXPECT_EQ(read_file(root() / "velkor"), program);
  EXPECT_EQ(read_file(root() / "velkor.old"), kOldProgram);
  EXPECT_EQ(fs::status(root() / "velkor").permissions() & fs::perms::owner_exec,
            fs::perms::owner_exec);
  EXPECT_EQ(read_file(root() / "db" / "velkor.db"), "the operator's data");
  // After success no staging file, no .velkor.new and no .part file remains. Only the database,
  // the new program and its backup are left.
  EXPECT_EQ(files(), (std::vector<std::string>{"db/velkor.db", "velkor", "velkor.old"}));

  const auto events = shell_.events();
  ASSERT_GE(events.size(), 3u);
  // The last three events are the final download piece, then apply, then restarting. The piece's
  // done and total both equal the archive size because /files states its length.
  const auto& last_download = events[events.size() - 3].payload;
  EXPECT_EQ(last_download,
            json({{"phase", "download"}, {"done", archive.size()}, {"total", archive.size()}}));
  EXPECT_EQ(events[events.size() - 2].payload, json({{"phase", "apply"}}));
  EXPECT_EQ(events.back().payload, json({{"phase", "restarting"}}));

  // The process is about to restart: a second update would replace the kept old executable.
  EXPECT_EQ(update(updater, url, digest, UpdateNotice{"2.0.0", url, digest}),
            CommandResult(std::unexpected(std::string(kUpdateInProgress))));
  // The refused second run never reached the server, so the first run's request is the only one.
  EXPECT_EQ(server_.requests(), 1);
}

// A kill can end an update anywhere before its final rename; the next update starts from what
// it left and leaves only the new program and the old one's backup.
TEST_F(Updater, AnUpdateAfterOneKilledBeforeItsFinalRenameLeavesNothingBehind) {
  const std::string program = program_of("new", kExecutableBytes);
  const std::string archive = zip_of({{"velkor", program}});
  const std::string url = server_.put("v3.zip", archive);
  const fs::path current = root() / "velkor";
  // A hard link shares the old executable's inode, so the leftover name holds the same bytes, as
  // an interrupted backup would.
  const auto link_to_current = [&](std::string_view name) {
    ASSERT_EQ(::link(current.c_str(), (root() / name).c_str()), 0) << std::strerror(errno);
  };
  struct Case {
    std::string name;
    std::function<void()> left_behind;
  };
  const std::vector<Case> cases = {
      {"killed while the backup was being linked", [&] { link_to_current(".velkor.old.part"); }},
      {"killed after the backup was kept",
       [&] {
         link_to_current("velkor.old");
         write_file(root() / ".velkor.new", program_of("killed", kExecutableBytes));
       }},
      {"killed while extracting, an older backup beside",
       [&] {
         write_file(root() / "velkor.old", "#!/bin/sh\necho older\n");
         write_file(root() / ".velkor.new", "half");
         write_file(staging() / "pkg.zip.part", "PK");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& file : files()) {
      if (file != "db/velkor.db") fs::remove(root() / file);
    }
    // `velkor` is reset on every case because the previous case replaced it with the new program.
    write_file(current, kOldProgram);
    ::chmod(current.c_str(), 0755);
    c.left_behind();

    // A fresh updater is made per case, since a successful run leaves restart_pending set and
    // refuses every later run.
    SelfUpdater updater(root(), {.stall = 5s});
    const auto result =
        update(updater, url, sha256_hex(archive), UpdateNotice{"3", url, sha256_hex(archive)});
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(read_file(current), program);
    // The backup ends up as the old program even where an older backup or a killed run's file
    // stood under that name.
    EXPECT_EQ(read_file(root() / "velkor.old"), kOldProgram);
    EXPECT_EQ(files(), (std::vector<std::string>{"db/velkor.db", "velkor", "velkor.old"}));
  }
}

// Another account that could once write into cache/ gets nothing installed but the archive
// whose bytes were hashed, and nothing is written through what it placed: what stands at the
// staging folder's names before the update, and what replaces the archive or the whole folder
// once the download is complete, is not followed.
TEST_F(Updater, OnlyTheBytesThatWereHashedAreInstalledWhateverIsPlantedInTheStaging) {
  const std::string program = program_of("new", kExecutableBytes);
  const std::string archive = zip_of({{"velkor", program}});
  const std::string url = server_.put("v4.zip", archive);
  const std::string their_program = program_of("theirs", kExecutableBytes);
  const std::string planted = zip_of({{"velkor", their_program}});
  // Their folder lies outside the program folder. Whatever it holds must neither be installed nor
  // be changed.
  const fs::path theirs = dir_.path() / "theirs";
  // Their folder: archives of their own at the staging names, and a file of theirs.
  const std::map<std::string, std::string> their_files = {
      {"pkg.zip.part", planted}, {"pkg.zip", planted}, {"file.txt", "their file\n"}};
  struct Case {
    std::string name;
    std::function<void()> before;      // none: nothing
    std::function<void()> downloaded;  // at the download's last piece; none: nothing
  };
  const std::vector<Case> cases = {
      {"the staging folder a link to their folder",
       [&] { fs::create_directory_symlink(theirs, staging()); }, nullptr},
      {"the archive's download a link to their file",
       [&] {
         fs::create_directories(staging());
         fs::create_symlink(theirs / "file.txt", staging() / "pkg.zip.part");
       },
       nullptr},
      {"their archive renamed over the download", nullptr,
       [&] {
         write_file(staging() / "theirs.zip", planted);
         fs::rename(staging() / "theirs.zip", staging() / "pkg.zip.part");
       }},
      {"the staging folder moved away and a link to theirs put in its place", nullptr,
       [&] {
         fs::rename(staging(), root() / "cache" / "moved");
         fs::create_directory_symlink(theirs, staging());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // cache is removed and recreated each case, so a link or a moved folder from the previous case
    // does not carry over.
    fs::remove_all(root() / "cache");
    fs::create_directories(root() / "cache");
    for (const auto& file : files()) {
      if (file != "db/velkor.db") fs::remove(root() / file);
    }
    write_file(root() / "velkor", kOldProgram);
    ::chmod((root() / "velkor").c_str(), 0755);
    fs::remove_all(theirs);
    for (const auto& [name, content] : their_files) write_file(theirs / name, content);
    if (c.before) c.before();
    bool swapped = false;
    // The hook runs on every emit. It fires the case's `downloaded` step once, at the piece whose
    // done equals the archive size, that is, when the last byte has been reported.
    shell_.on_emit = [&](std::string_view, const json& payload) {
      if (swapped || !c.downloaded || payload.value("phase", "") != "download" ||
          payload.value("done", std::size_t{0}) != archive.size()) {
        return;
      }
      swapped = true;
      c.downloaded();
    };

    SelfUpdater updater(root(), {.stall = 5s});
    const auto result =
        update(updater, url, sha256_hex(archive), UpdateNotice{"4", url, sha256_hex(archive)});
    shell_.on_emit = nullptr;
    // This confirms that the swap really happened in exactly the cases that define one, so a
    // passing result is not due to a hook that never ran.
    EXPECT_EQ(swapped, static_cast<bool>(c.downloaded));
    ASSERT_TRUE(result) << result.error();
    // The message says whether their program got in without printing a megabyte of script.
    EXPECT_TRUE(read_file(root() / "velkor") == program)
        << "installed: "
        << (read_file(root() / "velkor") == their_program ? "their program" : "something else");
    std::map<std::string, std::string> left;
    for (const auto& entry : fs::directory_iterator(theirs)) {
      left[entry.path().filename().string()] = read_file(entry.path());
    }
    // Their folder must stay exactly as written: nothing written through a link into it, nothing
    // removed and nothing added.
    EXPECT_TRUE(left == their_files)
        << "their folder changed: " << left.size() << " files, "
        << (left.contains("file.txt") ? left.at("file.txt").size() : 0) << " bytes in file.txt";
  }
}

TEST_F(Updater, ABodyWithoutAStatedLengthReportsNoTotal) {
  const std::string archive = zip_of({{"velkor", program_of("new", kExecutableBytes)}});
  server_.put_unsized(archive);
  const std::string url = server_.url("/unsized");
  SelfUpdater updater(root(), {.stall = 5s});
  ASSERT_TRUE(
      update(updater, url, sha256_hex(archive), UpdateNotice{"2", url, sha256_hex(archive)}));
  // The first event is a download piece. Its total is null because /unsized sends no length.
  const auto first = shell_.events().front().payload;
  EXPECT_EQ(first.value("phase", ""), "download");
  EXPECT_TRUE(first["total"].is_null()) << first;
}

// Every refusal and failure leaves the old executable as `velkor`, nothing half-written beside
// it, and the updater ready for the next attempt.
TEST_F(Updater, ARefusedOrFailedUpdateLeavesTheProgramAsItWas) {
  const std::string good = zip_of({{"velkor", program_of("new", kExecutableBytes)}});
  const std::string good_url = server_.put("good.zip", good);
  const std::string good_digest = sha256_hex(good);
  // The notice carries the body's true digest and address, so each case fails only at the check it
  // is meant to reach.
  const auto served = [&](std::string_view name, std::string body) {
    const std::string digest = sha256_hex(body);
    const std::string url = server_.put(name, std::move(body));
    return UpdateNotice{"2", url, digest};
  };

  struct Case {
    std::string name;
    std::string url;  // what the page asks for
    std::optional<std::string> sha256;
    std::optional<UpdateNotice> notice;
    std::string error;  // the start of the error text
    bool downloads;     // the server sees the request
    // Cases run with a 5 s stall limit unless they set their own.
    UpdaterLimits limits = {.stall = 5s};
  };
  const UpdateNotice good_notice{"2", good_url, good_digest};
  // 999,999 bytes is one under the default min_executable_bytes of 1,000,000, so the executable is
  // refused as too small.
  const auto small = served("small.zip", zip_of({{"velkor", program_of("s", 999999)}}));
  const auto none = served("none.zip", zip_of({{"velkor.exe", program_of("n", kExecutableBytes)}}));
  const auto garbage = served("garbage.zip", "this is not an archive");
  const auto empty = served("empty.zip", "");
  // A 3000-byte body with a stated length exceeds the 1000-byte cap its case sets. The request is
  // still counted by the /files handler.
  const auto big = served("big.zip", std::string(3000, 'q'));
  const std::vector<Case> cases = {
      {"no notice", good_url, std::nullopt, std::nullopt, std::string(kNoUpdateNotice), false},
      {"an address that is not the notice's", good_url + "?x", std::nullopt, good_notice,
       std::string(kNotTheNoticeAddress), false},
      {"another digest than the notice's", good_url, std::string(64, 'a'), good_notice,
       std::string(kNotTheNoticeDigest), false},
      {"not http", "ftp://127.0.0.1/x.zip", std::nullopt,
       UpdateNotice{"2", "ftp://127.0.0.1/x.zip", good_digest}, "更新地址非法", false},
      {"a scheme in capitals", "HTTP://127.0.0.1/x.zip", std::nullopt,
       UpdateNotice{"2", "HTTP://127.0.0.1/x.zip", good_digest}, "更新地址非法", false},
      {"digest mismatch", good_url, std::string(64, 'b'),
       UpdateNotice{"2", good_url, std::string(64, 'b')},
       "更新包校验失败（SHA-256 不匹配），已拒绝安装；请稍后重试或联系官方", true},
      {"no digest given, though the notice has the archive's", good_url, std::nullopt, good_notice,
       "更新包校验失败（SHA-256 不匹配），已拒绝安装；请稍后重试或联系官方", true},
      {"a blank digest given", good_url, " ", good_notice,
       "更新包校验失败（SHA-256 不匹配），已拒绝安装；请稍后重试或联系官方", true},
      {"a notice without a digest", good_url, std::nullopt, UpdateNotice{"2", good_url, " "},
       "更新包校验失败（SHA-256 不匹配）", true},
      {"empty body", empty.url, std::nullopt, empty, "更新包内容为空", true},
      {"not found", server_.url("/files/missing.zip"), std::nullopt,
       UpdateNotice{"2", server_.url("/files/missing.zip"), good_digest},
       "更新包下载失败：HTTP 404", true},
      {"a stated length over the cap",
       big.url,
       std::nullopt,
       big,
       "更新包超过 1000 字节上限，已中止下载",
       true,
       {.stall = 5s, .max_bytes = 1000}},
      {"a streamed body over the cap",
       server_.url("/unsized"),
       std::nullopt,
       UpdateNotice{"2", server_.url("/unsized"), good_digest},
       "更新包超过 1000 字节上限，已中止下载",
       false,
       {.stall = 5s, .max_bytes = 1000}},
      {"a stalled body",
       server_.url("/stall"),
       std::nullopt,
       UpdateNotice{"2", server_.url("/stall"), good_digest},
       "更新包下载中断: 传输停滞（300 毫秒无数据）",
       false,
       {.stall = 300ms}},
      {"an executable of 999,999 bytes", small.url, small.sha256, small,
       "更新包内程序文件异常（体积过小），已中止更新", true},
      {"no velkor in the archive", none.url, none.sha256, none, "更新包内未找到 velkor", true},
      {"not an archive", garbage.url, garbage.sha256, garbage, "更新包不是有效的 zip 文件", true},
      {"nothing listens", "http://127.0.0.1:9/u.zip", std::nullopt,
       UpdateNotice{"2", "http://127.0.0.1:9/u.zip", good_digest}, "更新包下载请求失败: ", false},
  };
  // The streamed over-cap case fetches /unsized; 3000 bytes exceed its 1000-byte cap without any
  // stated length.
  server_.put_unsized(std::string(3000, 'z'));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SelfUpdater updater(root(), c.limits);
    const int before = server_.requests();
    const auto result = update(updater, c.url, c.sha256, c.notice);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with(c.error)) << result.error();
    EXPECT_EQ(server_.requests() > before, c.downloads);
    EXPECT_FALSE(updater.restart_pending());
    EXPECT_EQ(read_file(root() / "velkor"), kOldProgram);
    for (const auto& file : files()) {
      // A complete pkg.zip may remain in cache/update after a failure that came after the
      // download. No other file may.
      EXPECT_TRUE(file == "velkor" || file == "db/velkor.db" || file == "cache/update/pkg.zip")
          << file;
    }
    // The next attempt is taken.
    const auto again = update(updater, "ftp://x", std::nullopt, std::nullopt);
    EXPECT_EQ(again, CommandResult(std::unexpected(std::string("更新地址非法"))));
  }
}

TEST_F(Updater, ASecondUpdateWhileOneDownloadsIsRefusedAndTheFirstGoesOn) {
  const std::string url = server_.url("/stall");
  const UpdateNotice notice{"2", url, std::string(64, 'c')};
  SelfUpdater updater(root(), {.stall = 10s});
  // A digest of 64 'c's matches no body, so once the gate opens this run ends in the checksum
  // refusal. The first progress event means it is already mid-download.
  auto first = std::async(std::launch::async, [&] { return update(updater, url, {}, notice); });
  ASSERT_TRUE(eventually([&] { return !shell_.events().empty(); }));

  EXPECT_EQ(update(updater, url, {}, notice),
            CommandResult(std::unexpected(std::string(kUpdateInProgress))));
  // The second run was refused before it sent any request, so /stall saw one.
  EXPECT_EQ(server_.stall_requests(), 1);

  server_.open_gate();
  const auto outcome = first.get();
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().starts_with("更新包校验失败")) << outcome.error();
  EXPECT_EQ(read_file(root() / "velkor"), kOldProgram);
  // The checksum failure removed the partial archive.
  EXPECT_FALSE(fs::exists(staging() / "pkg.zip.part"));
}

// The exit abandons the updater: a download that waits for its next byte ends (libcurl looks
// at the abandon about once a second), leaves nothing, and no update starts afterwards. The wait
// for its end has room for a loaded machine, and ends well before the gate or the stall limit
// would end the download.
TEST_F(Updater, AnAbandonedUpdateEndsItsDownloadAtOnceAndStartsNoOther) {
  const std::string url = server_.url("/stall");
  const UpdateNotice notice{"2", url, std::string(64, 'c')};
  // The stall limit and the server's gate are both 60 s, so only the abandon can end the download
  // within the 20 s wait.
  SelfUpdater updater(root(), {.stall = 60s});
  auto first = std::async(std::launch::async, [&] { return update(updater, url, {}, notice); });
  ASSERT_TRUE(eventually([&] { return !shell_.events().empty(); }));

  updater.abandon();
  // The gate is opened only after the wait, so the server cannot be what ended the download.
  const bool ended = first.wait_for(20s) == std::future_status::ready;
  server_.open_gate();
  ASSERT_TRUE(ended) << "the download still waited for the server 20 s after the abandon";
  const auto outcome = first.get();
  EXPECT_EQ(outcome, CommandResult(std::unexpected(std::string(kUpdateAbandoned))));
  EXPECT_EQ(read_file(root() / "velkor"), kOldProgram);
  EXPECT_FALSE(fs::exists(staging() / "pkg.zip.part"));

  // A later run is refused with the abandon text, although no update is running any more.
  EXPECT_EQ(update(updater, url, {}, notice),
            CommandResult(std::unexpected(std::string(kUpdateAbandoned))));
  EXPECT_EQ(server_.stall_requests(), 1);
}

TEST(UpdateNotice, IsTheStoredNoticeOfThePublishedFramework) {
  test::SmallFramework framework;
  FwSlot empty;
  // A slot that was never published yields no notice.
  EXPECT_EQ(stored_update_notice(empty), std::nullopt);
  auto& store = *framework.state()->admin->store;
  // Before any setting is stored the published framework has no notice either.
  EXPECT_EQ(stored_update_notice(*framework.slot), std::nullopt);
  // Text that is not JSON, an object without a string url, and an array all yield none. The
  // expected string joins url, sha256 and version with '|': sha256 is kept as stored ("AB"), and
  // missing fields read as empty.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"not json", std::nullopt},
      {R"({"sha256":"ab"})", std::nullopt},
      {R"({"url":3,"sha256":"ab"})", std::nullopt},
      {R"(["https://u"])", std::nullopt},
      {R"({"url":"https://u/v.zip","sha256":"AB","version":"2.0.0"})", "https://u/v.zip|AB|2.0.0"},
      {R"({"url":"https://u/v.zip"})", "https://u/v.zip||"},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value);
    ASSERT_TRUE(store::set_setting(store, kUpdateNoticeSetting, value));
    const auto notice = stored_update_notice(*framework.slot);
    ASSERT_EQ(notice.has_value(), expected.has_value());
    if (notice) {
      EXPECT_EQ(notice->url + "|" + notice->sha256 + "|" + notice->version, *expected);
    }
  }
}

}  // namespace
}  // namespace velkor::console
