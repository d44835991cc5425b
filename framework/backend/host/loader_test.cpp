#include "host/loader.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "host/app_entry.h"
#include "host/app_host_internal.h"
#include "host/apps.h"
#include "os/own_entry.h"
#include "os/unique_fd.h"
#include "store/settings.h"
#include "testing/host_test_support.h"

namespace velkor::host {
namespace {

using namespace velkor::test;

class LoadAppTest : public HostTest {
 protected:
  // The lines app `name` wrote to the log hub, oldest first.
  std::vector<std::string> app_lines(std::string_view name) const {
    std::vector<std::string> lines;
    for (const LogLine& line : hub_->history_snapshot()) {
      if (line.source == name) lines.push_back(line.line);
    }
    return lines;
  }
};

AppStatus status_of(const AppHost& host, std::string_view name) {
  auto entry = host.find_app(name);
  return entry ? entry->status() : AppStatus::stopped();
}

TEST_F(LoadAppTest, LoadFailuresGiveTheirTexts) {
  struct Case {
    std::string name;      // app name and folder
    std::string variant;   // test app copied as <name>.so ("" for none)
    std::string manifest;  // extra manifest members
    std::string expected;  // the failure text; "{dir}" is the app folder
    bool prefix_only;      // the text continues with the system's own words
    bool registered;       // the entry stays, Failed with the same text
  };
  const Case cases[] = {
      {"abi", "wrong_abi", "", "ABI 版本不符: 应用=2 框架=1", false, true},
      {"noabi", "no_abi", "", "缺少导出 velkor_app_abi_version: dlsym failed: ", true, true},
      {"noinit", "no_init", "", "缺少导出 velkor_app_init: dlsym failed: ", true, true},
      {"noevent", "no_event", "", "缺少导出 velkor_app_on_event: dlsym failed: ", true, true},
      {"noshut", "no_shutdown", "", "缺少导出 velkor_app_shutdown: dlsym failed: ", true, true},
      {"initrc", "init_fail", "", "应用初始化失败 rc=5", false, true},
      // An access violation, negated as a 32-bit number.
      {"initcrash", "crash_init", "", "应用初始化失败 rc=1073741819", false, true},
      {"nodep", "needs_dep", "",
       "动态库加载失败 {dir}/nodep.so: dlopen failed: libvelkor_test_dep.so", true, true},
      {"missing", "", R"(, "entry": "gone.so")",
       "动态库加载失败 {dir}/gone.so: dlopen failed: {dir}/gone.so", true, true},
      {"winonly", "echo", R"(, "entry": {"windows": "app.dll", "*": "app.dll"})",
       "该应用未提供当前系统（linux）版本：需要 .so，包内是 {dir}/app.dll。请安装含 Linux .so "
       "的商店分发包。",
       false, true},
      {"empty", "", "", "清单缺少 entry 且目录内未找到 {dir} 产物（.so）", false, false},
      {"unknown", "echo", R"(, "subscribe": ["group_at_message_create"])",
       "未知订阅事件: group_at_message_create", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = root_ / "apps" / c.name;
    std::string manifest = "{\"name\": \"" + c.name + "\"" + c.manifest + "}";
    make_app_folder(dir, c.variant, c.name + ".so", manifest);
    std::string expected = c.expected;
    for (auto at = expected.find("{dir}"); at != std::string::npos; at = expected.find("{dir}")) {
      expected.replace(at, 5, dir.string());
    }
    auto loaded = load_app(*host_, dir);
    ASSERT_FALSE(loaded);
    if (c.prefix_only) {
      EXPECT_TRUE(loaded.error().starts_with(expected)) << loaded.error();
    } else {
      EXPECT_EQ(loaded.error(), expected);
    }
    auto entry = host_->find_app(c.name);
    EXPECT_EQ(entry != nullptr, c.registered);
    if (entry) {
      EXPECT_EQ(entry->status(), AppStatus::failed(loaded.error()));
    }
    // A failed load leaves the library closed.
    EXPECT_FALSE(library_mapped(dir / (c.name + ".so")));
  }
  EXPECT_TRUE(AppHostInternals::tools(*host_).list().empty());
}

TEST_F(LoadAppTest, RefusesNamesThatWouldLeaveTheDataFolder) {
  for (std::string name : {"../evil", "/abs", "..", "a\\b", "c:d", "tab\there"}) {
    SCOPED_TRACE(name);
    const fs::path dir = root_ / "apps" / "bad";
    fs::remove_all(dir);
    make_app_folder(dir, "echo", "bad.so",
                    nlohmann::json{{"name", name}, {"entry", "bad.so"}}.dump());
    auto loaded = load_app(*host_, dir);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(),
              "应用名非法（不得含路径分隔符、冒号、控制字符或仅由点组成）: " + name);
    EXPECT_TRUE(host_->list_apps().empty());
  }
  // Nothing was created outside the data folder.
  EXPECT_FALSE(fs::exists(root_ / "evil"));
}

// What another account could change is never read or loaded: an app folder, manifest or library
// of another account, a library with another name (a hard link), a folder on the way to the
// library that others can write. Nothing of the app is mapped and it does not start.
TEST_F(LoadAppTest, NothingThatIsNotTheProgramsOwnIsReadOrLoaded) {
  const bool root = ::geteuid() == 0;
  const auto give_away = [](const fs::path& path) {
    ASSERT_EQ(::lchown(path.c_str(), 65534, 65534), 0) << path;
  };
  struct Case {
    std::string name;
    std::string entry;  // the library, relative to the folder
    std::function<void(const fs::path& dir, const fs::path& library)> spoil;
    std::string expected;  // the failure text; "{dir}" is the app folder
    bool needs_root;
  };
  const Case cases[] = {
      {"theirfolder", "theirfolder.so",
       [&](const fs::path& dir, const fs::path&) { give_away(dir); },
       "应用代码目录不属于本程序: {dir}: 其他用户的目录（uid=65534）", true},
      {"theirmanifest", "theirmanifest.so",
       [&](const fs::path& dir, const fs::path&) { give_away(dir / "manifest.json"); },
       "应用代码目录不属于本程序: {dir}/manifest.json: 其他用户的文件（uid=65534）", true},
      {"theirlib", "theirlib.so",
       [&](const fs::path&, const fs::path& library) { give_away(library); },
       "动态库不属于本程序: {dir}/theirlib.so: 其他用户的文件（uid=65534）", true},
      {"theirlink", "theirlink.so",
       [&](const fs::path& dir, const fs::path& library) {
         fs::rename(library, dir / "real.so");
         fs::create_symlink("real.so", library);
         give_away(library);
       },
       "动态库不属于本程序: {dir}/theirlink.so: 其他用户的符号链接（uid=65534）", true},
      {"hardlinked", "hardlinked.so",
       [&](const fs::path& dir, const fs::path& library) {
         fs::create_hard_link(library, dir / "other-name.so");
       },
       "动态库不属于本程序: {dir}/hardlinked.so: 有其他硬链接的文件", false},
      {"openfolder", "lib/openfolder.so",
       [&](const fs::path& dir, const fs::path&) {
         ASSERT_EQ(::chmod((dir / "lib").c_str(), 0777), 0);
       },
       "动态库不属于本程序: {dir}/lib: 其他用户可写的目录，请运行 chmod go-w {dir}/lib", false},
      {"openlibrary", "openlibrary.so",
       [&](const fs::path&, const fs::path& library) {
         ASSERT_EQ(::chmod(library.c_str(), 0777), 0);
       },
       "动态库不属于本程序: {dir}/openlibrary.so: 其他用户可写的文件，请运行 chmod go-w "
       "{dir}/openlibrary.so",
       false},
      {"openmanifest", "openmanifest.so",
       [&](const fs::path& dir, const fs::path&) {
         ASSERT_EQ(::chmod((dir / "manifest.json").c_str(), 0666), 0);
       },
       "应用代码目录不属于本程序: {dir}/manifest.json: 其他用户可写的文件，请运行 chmod go-w "
       "{dir}/manifest.json",
       false},
      {"sharedgroup", "sharedgroup.so",
       [&](const fs::path&, const fs::path& library) {
         ASSERT_FALSE(os::group_is_private(65534)) << "gid 65534 counts as private here";
         ASSERT_EQ(::chown(library.c_str(), ::geteuid(), 65534), 0);
         ASSERT_EQ(::chmod(library.c_str(), 0775), 0);
       },
       "动态库不属于本程序: {dir}/sharedgroup.so: 其他用户可写的文件，请运行 chmod go-w "
       "{dir}/sharedgroup.so",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !root) continue;
    const fs::path dir = root_ / "apps" / c.name;
    const fs::path library = dir / c.entry;
    make_app_folder(dir, "", "", nlohmann::json{{"name", c.name}, {"entry", c.entry}}.dump());
    fs::create_directories(library.parent_path());
    fs::copy_file(test_app_library("echo"), library);
    c.spoil(dir, library);
    std::string expected = c.expected;
    for (auto at = expected.find("{dir}"); at != std::string::npos; at = expected.find("{dir}")) {
      expected.replace(at, 5, dir.string());
    }

    auto loaded = load_app(*host_, dir);
    ASSERT_FALSE(loaded) << "loaded";
    EXPECT_EQ(loaded.error(), expected);
    EXPECT_FALSE(library_mapped(library));
    EXPECT_NE(status_of(*host_, c.name), AppStatus::running());
    EXPECT_FALSE(fs::exists(root_ / "data" / c.name)) << "a data folder was made";
  }
  if (!root) GTEST_SKIP() << "another account's entries were left out: giving one needs root";
}

// The first 64 bytes of the code of the mapped library whose path ends in "/<file_name>", or
// empty when none is mapped.
std::string mapped_code(const std::string& file_name) {
  struct Search {
    std::string suffix;
    std::string code;
  } search{"/" + file_name, {}};
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        auto& s = *static_cast<Search*>(data);
        const std::string_view name = info->dlpi_name != nullptr ? info->dlpi_name : "";
        if (!s.code.empty() || !name.ends_with(s.suffix)) return 0;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& segment = info->dlpi_phdr[i];
          if (segment.p_type != PT_LOAD || (segment.p_flags & PF_X) == 0) continue;
          const auto* start = reinterpret_cast<const char*>(info->dlpi_addr + segment.p_vaddr);
          s.code.assign(start, std::min<std::size_t>(64, segment.p_memsz));
          return 1;
        }
        return 0;
      },
      &search);
  return search.code;
}

// A developer app runs from a private copy of its library: bytes written afterwards to the file,
// through a descriptor another account could have kept from a time the folder was open to it,
// never reach the code that runs.
TEST_F(LoadAppTest, ADeveloperAppsCodeCannotBeChangedThroughItsFileOnceLoaded) {
  const fs::path dir =
      make_app_folder(root_ / "dev" / "demo", "echo", "demo.so", R"({"name": "demo"})");
  const fs::path library = dir / "demo.so";
  const std::string original = read_file(library);
  const os::UniqueFd kept(::open(library.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_GE(kept.get(), 0) << std::strerror(errno);

  auto loaded = load_app(*host_, dir);
  ASSERT_TRUE(loaded) << loaded.error();
  const std::string code = mapped_code("demo.so");
  ASSERT_FALSE(code.empty()) << "no library named demo.so is mapped";
  const std::string garbage(original.size(), '\xCC');
  ASSERT_EQ(::pwrite(kept.get(), garbage.data(), garbage.size(), 0),
            static_cast<ssize_t>(garbage.size()));
  const std::string now = mapped_code("demo.so");
  // Put back before anything of the app runs again (its shutdown, at the unload).
  ASSERT_EQ(::pwrite(kept.get(), original.data(), original.size(), 0),
            static_cast<ssize_t>(original.size()));
  std::string seen;
  for (const char byte : now.substr(0, 8)) {
    seen += fmt::format(" {:02x}", static_cast<unsigned>(static_cast<unsigned char>(byte)));
  }
  EXPECT_TRUE(now == code) << "the running code changed with the file: " << now.size()
                           << " bytes of code found, beginning with" << seen;
  EXPECT_EQ(status_of(*host_, "demo"), AppStatus::running());
  const fs::path copies = root_ / "cache" / "dev-load";
  EXPECT_TRUE(!fs::exists(copies) || fs::is_empty(copies)) << "a copy stayed on disk";
  EXPECT_TRUE(os::library_mapped_from(dir)) << "its copy does not count as mapped from its folder";
  ASSERT_TRUE(unload_app(*host_, "demo"));
  EXPECT_TRUE(eventually([&] { return !os::library_mapped_from(dir); }));
}

// A developer's files that only the program's accounts can write load, a group write bit of a
// group of the program's own (as umask 002 leaves them) included.
TEST_F(LoadAppTest, ADeveloperAppWritableByAPrivateGroupLoads) {
  if (!os::group_is_private(::getegid())) GTEST_SKIP() << "this account's group is shared";
  const fs::path dir =
      make_app_folder(root_ / "dev" / "echo", "echo", "app.echo.velkor.so", R"({"name": "echo"})");
  ASSERT_EQ(::chmod(dir.c_str(), 0775), 0);
  ASSERT_EQ(::chmod((dir / "app.echo.velkor.so").c_str(), 0775), 0);
  ASSERT_EQ(::chmod((dir / "manifest.json").c_str(), 0664), 0);
  auto loaded = load_app(*host_, dir);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(status_of(*host_, "echo"), AppStatus::running());
}

// An app's data folder that another account made (open to all, with its link in it) is moved
// aside and the app gets a fresh one of its own.
TEST_F(LoadAppTest, TheDataFolderOfAnotherAccountIsMovedAsideForAFreshOne) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another account needs root";
  const fs::path theirs = root_ / "data" / "demo";
  fs::create_directories(theirs);
  fs::create_symlink("/etc/passwd", theirs / "notes.txt");
  ASSERT_EQ(::chmod(theirs.c_str(), 0777), 0);
  ASSERT_EQ(::lchown((theirs / "notes.txt").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  const fs::path dir = make_app("demo");

  auto loaded = load_app(*host_, dir);
  ASSERT_TRUE(loaded) << loaded.error();
  AppControls app(library_of(dir, "demo"));
  ASSERT_TRUE(app.ok());
  EXPECT_EQ(app.text(TEST_APP_DATA_DIR), theirs.string());
  struct stat info {};
  ASSERT_EQ(::lstat(theirs.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, ::geteuid());
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  EXPECT_TRUE(fs::is_empty(theirs));
  EXPECT_TRUE(fs::is_symlink(root_ / "data" / "moved-demo" / "notes.txt"));
  const auto moved = log_->with_message("应用数据目录不属于本程序，已移开并新建");
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].field("owner"), "65534");
  EXPECT_EQ(moved[0].field("moved_to"), (root_ / "data" / "moved-demo").string());
}

TEST_F(LoadAppTest, FindsTheLibraryWithoutAnEntry) {
  struct Case {
    std::string name;
    std::vector<std::string> files;  // copies of the echo app, relative to the folder
    std::string expected;            // the file that loads, or the error after "entry 未声明: "
  };
  const Case cases[] = {
      {"demo", {"demo.so", "sub/other.so", "sub/more.so"}, "demo.so"},
      {"demo", {"libdemo.so", "zz/other.so"}, "libdemo.so"},
      {"demo", {"deep/inner/any.SO"}, "deep/inner/any.SO"},
      {"demo", {"a/x.so", "b/libdemo.so"}, "b/libdemo.so"},
      {"demo",
       {"b.so", "a.so"},
       "目录内多个 .so 产物无法定夺（{dir}/a.so, {dir}/b.so），请在 manifest 显式声明 entry"},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    const fs::path dir = root_ / "apps" / ("round" + std::to_string(round++));
    make_app_folder(dir, "", "", "{\"name\": \"" + c.name + "\"}");
    for (const auto& f : c.files) {
      fs::create_directories((dir / f).parent_path());
      fs::copy_file(test_app_library("echo"), dir / f);
    }
    manifest::ManifestFile manifest;
    manifest.name = c.name;
    auto found = find_app_library(dir, manifest);
    if (c.expected.ends_with(".so") || c.expected.ends_with(".SO")) {
      ASSERT_TRUE(found) << found.error();
      EXPECT_EQ(*found, dir / c.expected);
    } else {
      std::string expected = c.expected;
      for (auto at = expected.find("{dir}"); at != std::string::npos; at = expected.find("{dir}")) {
        expected.replace(at, 5, dir.string());
      }
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error(), "entry 未声明: " + expected);
    }
  }
}

TEST_F(LoadAppTest, RunningAppGetsItsInitInformationAndIsRecorded) {
  const fs::path dir = make_app("demo");
  fs::copy_file(test_app_library("needs_dep"), dir / "demo.so",
                fs::copy_options::overwrite_existing);
  fs::copy_file(test_apps_dir() / "libvelkor_test_dep.so", dir / "libvelkor_test_dep.so");
  host_->bindings().set("demo", {"B", "X"});

  auto loaded = load_app(*host_, dir);
  ASSERT_TRUE(loaded) << loaded.error();
  AppControls app(library_of(dir, "demo"));
  ASSERT_TRUE(app.ok());

  EXPECT_EQ(status_of(*host_, "demo"), AppStatus::running());
  EXPECT_EQ(app.count(TEST_APP_INIT_CALLS), 1);
  EXPECT_EQ(app.text(TEST_APP_NAME), "demo");
  EXPECT_EQ(app.text(TEST_APP_DATA_DIR), (root_ / "data" / "demo").string());
  EXPECT_TRUE(fs::is_directory(root_ / "data" / "demo"));
  EXPECT_EQ(app.text(TEST_APP_FRAMEWORK_VERSION), "1.0.4");
  EXPECT_EQ(app.text(TEST_APP_BOT_IDS), "B");  // X is not a configured bot
  EXPECT_EQ(host_->app_source_dir("demo"), dir);

  const auto audit = audit_->snapshot();
  ASSERT_FALSE(audit.empty());
  EXPECT_EQ(audit.back().action, "app.load");
  EXPECT_EQ(audit.back().target, "demo");
  EXPECT_EQ(audit.back().detail, "动态库已加载并初始化");
  const auto mapped = log_->with_message("动态库加载完成（dlopen 与其初始化）");
  ASSERT_EQ(mapped.size(), 1u);
  EXPECT_FALSE(mapped[0].field("ms").empty());
  EXPECT_EQ(log_->with_message("应用已加载").size(), 1u);
  // The app's own log line went through its HostApi into the hub under its name.
  const auto lines = hub_->history_snapshot();
  EXPECT_TRUE(std::ranges::any_of(lines, [](const LogLine& l) {
    return l.source == "demo" && l.line == "init done" && l.level == "INFO";
  }));
}

// A program folder whose name is not UTF-8 (here a Latin-1 "é"): the app is told its data folder
// as UTF-8 text, each stray byte replaced, since a protobuf string must be UTF-8.
TEST_F(LoadAppTest, TheDataFolderReachesTheAppAsUtf8Text) {
  const fs::path data = root_ / "d\xe9ta";
  fs::create_directories(data);
  host_ = make_host(std::chrono::seconds(20), data);
  const fs::path dir = make_app("demo");

  auto loaded = load_app(*host_, dir);
  ASSERT_TRUE(loaded) << loaded.error();
  AppControls app(library_of(dir, "demo"));
  ASSERT_TRUE(app.ok());
  EXPECT_TRUE(fs::is_directory(data / "demo"));
  EXPECT_EQ(app.text(TEST_APP_DATA_DIR), (root_ / "d\uFFFDta" / "demo").string());
}

TEST_F(LoadAppTest, ResolvesTheBotsAnAppServes) {
  BotBindings bindings;
  const std::vector<std::string> bots = {"A", "B", "C"};
  EXPECT_EQ(resolve_app_bots(bindings, "x", bots), bots);
  bindings.set("x", {});
  EXPECT_EQ(resolve_app_bots(bindings, "x", bots), bots);
  bindings.set("x", {"C", "Z", "A"});
  EXPECT_EQ(resolve_app_bots(bindings, "x", bots), (std::vector<std::string>{"A", "C"}));
}

TEST_F(LoadAppTest, DisabledMarkRegistersWithoutLoading) {
  const fs::path dir = make_app("demo");
  ASSERT_TRUE(store::set_setting(*store_, "app.disabled.demo", "1"));
  ASSERT_TRUE(load_app(*host_, dir));
  EXPECT_EQ(status_of(*host_, "demo"), AppStatus::disabled());
  EXPECT_FALSE(library_mapped(library_of(dir, "demo")));
  EXPECT_EQ(log_->with_message("应用已停用（持久化标记），登记跳过").size(), 1u);

  ASSERT_TRUE(store::set_setting(*store_, "app.disabled.demo", "true"));
  ASSERT_TRUE(load_app(*host_, dir));
  EXPECT_EQ(status_of(*host_, "demo"), AppStatus::running());
}

TEST_F(LoadAppTest, ResidentAppStaysMappedAfterAFailedInit) {
  const fs::path resident = make_app("resident", "init_fail", "[]", R"(, "persist": true)");
  const fs::path plain = make_app("plain", "init_fail", "[]");
  EXPECT_EQ(load_app(*host_, resident).error(), "应用初始化失败 rc=5");
  EXPECT_EQ(load_app(*host_, plain).error(), "应用初始化失败 rc=5");
  EXPECT_TRUE(library_mapped(library_of(resident, "resident")));
  EXPECT_FALSE(library_mapped(library_of(plain, "plain")));
}

TEST_F(LoadAppTest, ToolsFirstRegistrantWinsUnderTheTrimmedName) {
  const fs::path first = make_app(
      "first", "echo", "[]",
      R"(, "tools": [{"name": " lookup ", "description": "d1", "parameters": {"type": "object"}}, {"name": "plain"}])");
  const fs::path second =
      make_app("second", "echo", "[]", R"(, "tools": [{"name": "lookup", "description": "d2"}])");
  ASSERT_TRUE(load_app(*host_, first));
  ASSERT_TRUE(load_app(*host_, second));

  auto tool = AppHostInternals::tools(*host_).find("lookup");
  ASSERT_TRUE(tool);
  EXPECT_EQ(*tool, (RegisteredTool{"first", "d1", R"({"type":"object"})"}));
  EXPECT_EQ(AppHostInternals::tools(*host_).find(" lookup")->owner, "first");
  EXPECT_EQ(AppHostInternals::tools(*host_).find("plain")->parameters, "");
  const auto conflicts = log_->with_message("工具名冲突：先到先得，忽略后注册者");
  ASSERT_EQ(conflicts.size(), 1u);
  EXPECT_EQ(conflicts[0].field("tool"), "lookup");
  EXPECT_EQ(conflicts[0].field("new_app"), "second");
  EXPECT_EQ(conflicts[0].field("holder"), "first");

  // The holder's unload frees the name; the second app does not take it until it loads again.
  ASSERT_TRUE(unload_app(*host_, "first"));
  EXPECT_TRUE(AppHostInternals::tools(*host_).list().empty());
  ASSERT_TRUE(load_app(*host_, second));
  EXPECT_EQ(AppHostInternals::tools(*host_).find("lookup")->owner, "second");
}

TEST_F(LoadAppTest, LoadingAgainReplacesTheEntryAndShutsTheOldCopyDown) {
  const fs::path dir = make_app("demo");
  ASSERT_TRUE(load_app(*host_, dir));
  auto old_entry = host_->find_app("demo");

  ASSERT_TRUE(load_app(*host_, dir));
  auto new_entry = host_->find_app("demo");
  EXPECT_NE(old_entry, new_entry);
  EXPECT_EQ(old_entry->status(), AppStatus::stopped());
  EXPECT_EQ(new_entry->status(), AppStatus::running());
  // The old copy was unmapped before the new one was mapped: a fresh copy, initialised once.
  AppControls app(library_of(dir, "demo"));
  ASSERT_TRUE(app.ok());
  EXPECT_EQ(app.count(TEST_APP_INIT_CALLS), 1);
  EXPECT_EQ(app.count(TEST_APP_SHUTDOWNS), 0);
  EXPECT_EQ(app_lines("demo"), (std::vector<std::string>{"init done", "init done"}));
}

TEST_F(LoadAppTest, ADisabledMarkStopsTheRunningCopyBeforeReplacingItsEntry) {
  const fs::path dir = make_app("demo", "echo", "[]", R"(, "tools": [{"name": "t1"}])");
  ASSERT_TRUE(load_app(*host_, dir));
  auto running = host_->find_app("demo");
  {
    AppControls app(library_of(dir, "demo"));
    ASSERT_TRUE(store::set_setting(*store_, "app.disabled.demo", "1"));
    ASSERT_TRUE(load_app(*host_, dir));
    EXPECT_EQ(status_of(*host_, "demo"), AppStatus::disabled());
    EXPECT_EQ(running->status(), AppStatus::stopped());
    EXPECT_EQ(running->library_ref(), nullptr);
    EXPECT_EQ(app.count(TEST_APP_SHUTDOWNS), 1);
    EXPECT_TRUE(AppHostInternals::tools(*host_).list().empty());
  }
  // Nothing of the old copy is left: its library is unmapped (its event thread let go of it).
  EXPECT_TRUE(eventually([&] { return !library_mapped(library_of(dir, "demo")); }));
}

TEST_F(LoadAppTest, LibrariesThatCannotBeUnloadedAreRefused) {
  struct Case {
    std::string variant;
    bool persist;
    std::string expected;  // failure text before the library path; "" when it loads
  };
  const std::string unique =
      "动态库含 STB_GNU_UNIQUE 符号（无法卸载，且与其他应用共享静态变量），请用 -fno-gnu-unique "
      "重新构建: ";
  const Case cases[] = {
      {"cpp_unique", false, unique},
      {"cpp_unique", true, unique},  // resident or not, it would share statics with other apps
      {"nodelete", false,
       "动态库标记为 NODELETE（无法卸载），请去掉 -z nodelete 或在 manifest 声明 persist: "},
      {"nodelete", true, ""},  // resident anyway
      {"cpp_v1", false, ""},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variant + (c.persist ? " persist" : ""));
    const std::string name = "app" + std::to_string(round++);
    const fs::path dir = make_app(name, c.variant, "[]", c.persist ? R"(, "persist": true)" : "");
    const fs::path library = library_of(dir, name);
    auto loaded = load_app(*host_, dir);
    if (c.expected.empty()) {
      ASSERT_TRUE(loaded) << loaded.error();
      EXPECT_EQ(status_of(*host_, name), AppStatus::running());
      continue;
    }
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), c.expected + library.string());
    EXPECT_EQ(status_of(*host_, name), AppStatus::failed(loaded.error()));
    EXPECT_FALSE(library_mapped(library));  // never mapped: no code of it ran
  }
}

TEST_F(LoadAppTest, RestartAfterReplacingTheLibraryRunsTheNewCode) {
  const fs::path dir = make_app("demo", "cpp_v1", "[]");
  ASSERT_TRUE(load_app(*host_, dir));
  // A new build lands under the same name, as an unpack or a developer's build puts it.
  fs::copy_file(test_app_library("cpp_v2"), dir / "demo.so.new");
  fs::rename(dir / "demo.so.new", library_of(dir, "demo"));
  ASSERT_TRUE(load_app(*host_, dir));
  EXPECT_EQ(app_lines("demo"),
            (std::vector<std::string>{"v1 inits=1 tally=1", "v2 inits=1 tally=1"}));
}

TEST_F(LoadAppTest, CppAppsIncludingTheSameHeaderKeepSeparateState) {
  const fs::path first = make_app("first", "cpp_v1", "[]");
  ASSERT_TRUE(load_app(*host_, first));
  ASSERT_TRUE(load_app(*host_, make_app("second", "cpp_v1", "[]")));
  ASSERT_TRUE(load_app(*host_, first));  // a restart
  EXPECT_EQ(app_lines("first"),
            (std::vector<std::string>{"v1 inits=1 tally=1", "v1 inits=1 tally=1"}));
  EXPECT_EQ(app_lines("second"), (std::vector<std::string>{"v1 inits=1 tally=1"}));
}

TEST_F(LoadAppTest, AnOldCopyStillHeldIsNeverHandedToTheNewLoad) {
  const fs::path dir = make_app("demo");
  ASSERT_TRUE(load_app(*host_, dir));
  const std::string refused =
      "旧实例的动态库尚未卸载（shutdown 未完成或仍在调用中），请稍后重试: " +
      library_of(dir, "demo").string();
  {
    // Someone still holds the old copy (as a call in progress would).
    AppControls old_copy(library_of(dir, "demo"));
    ASSERT_TRUE(old_copy.ok());
    auto again = load_app(*host_, dir);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), refused);
    EXPECT_EQ(status_of(*host_, "demo"), AppStatus::failed(refused));
    EXPECT_EQ(old_copy.count(TEST_APP_INIT_CALLS), 1);  // init did not run on it again
    EXPECT_EQ(old_copy.count(TEST_APP_SHUTDOWNS), 1);
  }
  ASSERT_TRUE(load_app(*host_, dir));
  AppControls fresh(library_of(dir, "demo"));
  EXPECT_EQ(fresh.count(TEST_APP_INIT_CALLS), 1);
}

}  // namespace
}  // namespace velkor::host
