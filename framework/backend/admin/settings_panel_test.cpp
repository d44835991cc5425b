// Settings pages turned into one HTML text, over real files, links and a FIFO in a temporary
// folder, and the route's replies through the router.
#include "admin/settings_panel.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>

#include "admin/api_reply.h"
#include "admin/router.h"
#include "core/async/blocking_pool.h"
#include "host/app_entry.h"
#include "host/app_host_internal.h"
#include "testing/admin_test_support.h"
#include "testing/files.h"

namespace velkor::admin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::AdminFixture;

using velkor::test::write_file;

// Registers `name` with its folder apps/<name> and, unless empty, the settings page `page`.
fs::path add_app(AdminFixture& f, const std::string& name, std::string page,
                 host::AppStatus status = host::AppStatus::running()) {
  // Each app gets its own folder under the fixture's temporary folder, so the files one case
  // writes are not seen by another case's app.
  const fs::path folder = f.dir.path() / "apps" / name;
  fs::create_directories(folder);
  manifest::ManifestFile manifest;
  manifest.name = name;
  manifest.settings_ui = std::move(page);
  // Inserted straight into the host's registry through the internals accessor, so no manifest file
  // needs to exist on disk; the entry's folder is the one just made.
  host::AppHostInternals::registry(*f.host).insert(
      name, std::make_shared<host::AppEntry>(manifest, false, folder, std::move(status)));
  return folder;
}

std::string script(std::string_view src) {
  // Double quotes and an empty body, the form inline_resources replaces with the file's code.
  return fmt::format(R"(<script src="{}"></script>)", src);
}
// What script() becomes once inlined: cutting the src attribute's span out of the tag leaves the
// space that stood before it, hence "<script >".
std::string inlined(std::string_view code) { return fmt::format("<script >{}</script>", code); }

// 9 bytes for "<script >" plus 9 for "</script>", the overhead each inlined script adds around its
// code.
constexpr std::size_t kInlinedScriptTags = 18;  // "<script >" and "</script>"

// One page, the files it needs, and either the finished text or the reply's detail; the loop below
// decides which to check by whether detail is empty.
struct PanelCase {
  std::string label;  // also the app's name
  std::string page;   // ui/index.html, written unless `setup` makes it
  // Runs before the page is written and may make the page itself, for instance as a link, in which
  // case the loop leaves it in place.
  std::function<void(const fs::path& app, const fs::path& outside)> setup;
  std::string html;  // the finished text when `detail` is empty
  std::string detail = {};
};

// Inlining failures reach the reply with this prefix, added by inline_failure; other failures in
// the table are written out in full.
std::string reply_detail(const std::string& why) { return "面板资源内联失败: " + why; }

// A result as one text that reads well in a failure message.
std::string shown(const std::expected<std::string, std::string>& result) {
  // Marks errors with "error: " so an error text can never compare equal to a success text that
  // happens to read the same.
  return result ? *result : "error: " + result.error();
}

TEST(SettingsPanel, PagesAndWhatTheyReference) {
  AdminFixture f;
  // Files outside every app's folder, the targets for links and climbing paths that must be
  // refused.
  const fs::path outside = f.dir.path() / "outside";
  write_file(outside / "secret.js", "secret()");
  write_file(outside / "page.html", "<p>outside</p>");

  // Exactly kMaxPanelEntryBytes, the largest page accepted; one byte more is refused.
  const std::string mib(1024 * 1024, 'p');
  // Exactly kMaxPanelResourceBytes, the largest file that may be inlined.
  const std::string four_mib(kMaxPanelResourceBytes, 'x');
  // Two scripts of `a` and `b` bytes and `filler` bytes of page text.
  auto two_scripts = [&](std::size_t a, std::size_t b, std::size_t filler) {
    return PanelCase{"",
                     script("a.js") + script("b.js") + std::string(filler, 'f'),
                     [=](const fs::path& app, const fs::path&) {
                       write_file(app / "ui/a.js", std::string(a, 'a'));
                       write_file(app / "ui/b.js", std::string(b, 'b'));
                     },
                     {}};
  };
  const std::size_t cap_filler = 64;
  // 8,388,608 minus 36 bytes of tags, 64 of filler and 4,194,304 of a.js leaves 4,194,204 bytes
  // for b.js, which also keeps b.js under the per-file limit.
  const std::size_t cap_b = kMaxPanelBytes - 2 * kInlinedScriptTags - cap_filler - four_mib.size();
  PanelCase at_cap = two_scripts(four_mib.size(), cap_b, cap_filler);
  at_cap.label = "at_cap";
  // Each script becomes its code inside 18 bytes of tags, followed by the filler unchanged.
  at_cap.html = inlined(std::string(four_mib.size(), 'a')) + inlined(std::string(cap_b, 'b')) +
                std::string(cap_filler, 'f');
  // Guards the arithmetic above: if the tag overhead changed, this stops the test before any case
  // runs.
  ASSERT_EQ(at_cap.html.size(), kMaxPanelBytes);
  // One more filler byte: the final append of the page's tail would reach kMaxPanelBytes + 1, and
  // that length is what the detail reports.
  PanelCase over_cap = two_scripts(four_mib.size(), cap_b, cap_filler + 1);
  over_cap.label = "over_cap";
  over_cap.detail =
      reply_detail(fmt::format("面板内联后总量超过 8MB 上限（{} 字节）", kMaxPanelBytes + 1));

  std::string thousand_refs;
  // The file is read once and kept; the second reference's code is the refused piece, after one
  // whole inlined script (4 MiB + 18) plus "<script " and ">" (9), hence 2 × 4 MiB + 18 + 9.
  for (int i = 0; i < 1000; ++i) thousand_refs += script("big.js");
  auto js = [](std::string file, std::string text) {
    // Writes `text` under ui/, the folder the page ui/index.html is resolved against, so `file` is
    // what the page names.
    return
        [file, text](const fs::path& app, const fs::path&) { write_file(app / "ui" / file, text); };
  };

  // Each case becomes its own app named by its label, with its own folder, all registered in the
  // one shared fixture.
  std::vector<PanelCase> cases = {
      // Each kind of reference.
      {"plain", "<p>中文</p>", {}, "<p>中文</p>"},
      {"script", "<head>" + script("app.js") + "</head>", js("app.js", "run();"),
       "<head>" + inlined("run();") + "</head>"},
      {"script_keeps_attributes", "<script type='module' src='lib/m.js' defer> \t\n</script>",
       js("lib/m.js", "import x;"), "<script type='module'  defer>import x;</script>"},
      {"script_with_code", R"(<script src="a.js">go()</script>)", js("a.js", ""), "",
       reply_detail("含 src 的 <script> 不应同时写内联代码")},
      {"script_not_closed", R"(<script src="a.js"></SCRIPT>)", js("a.js", ""), "",
       reply_detail("含 src 的 <script> 缺少 </script> 闭合")},
      {"script_upper_case_tag",
       R"(<SCRIPT src="a.js"></SCRIPT>)",
       {},
       R"(<SCRIPT src="a.js"></SCRIPT>)"},
      {"script_inline_body_searched",
       R"(<script>x = '<link rel="stylesheet" href="s.css">'</script>)", js("s.css", "b{}"),
       "<script>x = '<style>b{}</style>'</script>"},
      // "src" is found at the end of "data-src", and only its own span is cut.
      {"script_data_src", R"(<script data-src="a.js"></script>)", js("a.js", "A"),
       "<script data->A</script>"},
      {"external",
       R"(<script src="https://cdn/x.js"></script><script src="//cdn/y.js"></script>)"
       R"(<script src=" /abs.js"></script><link rel="stylesheet" href="data:text/css,b">)",
       {},
       R"(<script src="https://cdn/x.js"></script><script src="//cdn/y.js"></script>)"
       R"(<script src=" /abs.js"></script><link rel="stylesheet" href="data:text/css,b">)"},
      {"absolute_left_alone", script("/etc/hostname"), {}, script("/etc/hostname")},
      {"stylesheet",
       R"(<link rel="Stylesheet" media="print" href="s.css"><link rel="icon" href="i.png">)",
       js("s.css", "p{color:red}"), R"(<style>p{color:red}</style><link rel="icon" href="i.png">)"},
      {"stylesheet_in_comment", R"(<!-- <link rel="stylesheet" href="s.css"> -->)",
       js("s.css", "a{}"), "<!-- <style>a{}</style> -->"},
      {"tag_without_end", "<p><script src=\"a.js\"", {}, "<p><script src=\"a.js\""},
      {"script_holding_close_tags", script("a.js"),
       js("a.js",
          "s = '</SCRIPT>'; t = '</Script >'; u = '</script>'; v = '</scripts'; w = '</scrip';"),
       inlined(
           R"(s = '<\/SCRIPT>'; t = '<\/Script >'; u = '<\/script>'; v = '<\/scripts'; w = '</scrip';)")},
      {"stylesheet_not_escaped", R"(<link rel="stylesheet" href="s.css">)",
       js("s.css", "/* </script> */"), "<style>/* </script> */</style>"},
      // Missing, unreadable and unfit resources.
      {"missing",
       script("missing.js"),
       {},
       "",
       reply_detail("资源 missing.js 不存在或不可读: No such file or directory")},
      {"query_not_stripped", script("a.js?v=2"), js("a.js", ""), "",
       reply_detail("资源 a.js?v=2 不存在或不可读: No such file or directory")},
      {"folder", script("lib"), js("lib/x.js", ""), "",
       reply_detail("读取资源 lib 失败: 不是普通文件")},
      // The page's own folder is inside it: read, and refused as a folder.
      {"empty_src", script(""), {}, "", reply_detail("读取资源  失败: 不是普通文件")},
      {"dot_href",
       R"(<link rel="stylesheet" href="./">)",
       {},
       "",
       reply_detail("读取资源 ./ 失败: 不是普通文件")},
      {"fifo", script("pipe.js"),
       [](const fs::path& app, const fs::path&) {
         // The folder must exist first, since mkfifo makes only the pipe itself.
         fs::create_directories(app / "ui");
         // A named pipe where the script should be; it has to be refused as not a regular file
         // rather than read.
         ASSERT_EQ(::mkfifo((app / "ui/pipe.js").c_str(), 0600), 0);
       },
       "", reply_detail("读取资源 pipe.js 失败: 不是普通文件")},
      {"resource_not_utf8", script("a.js"), js("a.js", "\xff\xfe"), "",
       reply_detail("资源 a.js 非 UTF-8 编码")},
      {"resource_4mib", script("a.js"), js("a.js", four_mib), inlined(four_mib)},
      {"resource_over_4mib", script("a.js"), js("a.js", four_mib + "x"), "",
       reply_detail("资源 a.js 超过 4MB 上限")},
      // Resources outside the page's folder.
      {"parent", script("../shared.js"),
       [](const fs::path& app, const fs::path&) { write_file(app / "shared.js", "s"); }, "",
       reply_detail("资源 ../shared.js 越出入口目录（禁止 ../ 穿越）")},
      {"parent_climbing", script("lib/../../../../outside/secret.js"), js("lib/x.js", ""), "",
       reply_detail("资源 lib/../../../../outside/secret.js 越出入口目录（禁止 ../ 穿越）")},
      {"link_out", script("out.js"),
       [](const fs::path& app, const fs::path& out) {
         fs::create_directories(app / "ui");
         // canonical follows the link to the outside file, so the containment check refuses it
         // before any read is tried.
         fs::create_symlink(out / "secret.js", app / "ui/out.js");
       },
       "", reply_detail("资源 out.js 越出入口目录（禁止 ../ 穿越）")},
      {"folder_link_out", script("lib/secret.js"),
       [](const fs::path& app, const fs::path& out) {
         fs::create_directories(app / "ui");
         // A folder link: every component of the path is resolved, so lib/secret.js lands outside
         // and is refused the same way.
         fs::create_directory_symlink(out, app / "ui/lib");
       },
       "", reply_detail("资源 lib/secret.js 越出入口目录（禁止 ../ 穿越）")},
      {"device_link", script("zero.js"),
       [](const fs::path& app, const fs::path&) {
         fs::create_directories(app / "ui");
         // A link to a device outside the folder is refused by the containment check, before the
         // regular-file check would see it.
         fs::create_symlink("/dev/zero", app / "ui/zero.js");
       },
       "", reply_detail("资源 zero.js 越出入口目录（禁止 ../ 穿越）")},
      {"link_within", script("in.js"),
       [](const fs::path& app, const fs::path&) {
         write_file(app / "ui/lib/real.js", "real()");
         // A relative link that stays inside ui: the canonical path ui/lib/real.js is what gets
         // read, so no link is opened and the code is inlined.
         fs::create_symlink("lib/real.js", app / "ui/in.js");
       },
       inlined("real()")},
      // The page itself.
      {"page_1mib", mib, {}, mib},
      {"page_over_1mib", mib + "p", {}, "", "设置面板入口 HTML 超过 1MB 上限"},
      {"page_not_utf8", "<p>\xc3</p>", {}, "", "设置面板 HTML 非 UTF-8 编码"},
      {"page_link_out", "",
       [](const fs::path& app, const fs::path& out) {
         fs::create_directories(app / "ui");
         // The page itself links out of the app; canonical resolves it outside the app's folder
         // and strictly_within refuses it.
         fs::create_symlink(out / "page.html", app / "ui/index.html");
       },
       "", "读取设置面板失败: 设置面板入口越出应用目录"},
      {"page_folder_link_out", "",
       [](const fs::path& app, const fs::path& out) {
         // ui leads out of the app, and back in to a page that does lie inside it.
         write_file(app / "real.html", "<p>in</p>");
         fs::create_directories(out / "ui");
         fs::create_symlink(app / "real.html", out / "ui/index.html");
         // ui leads out and the page under it links back in, so the page passes its check but the
         // resolved entry folder lies outside the app and is refused.
         fs::create_directory_symlink(out / "ui", app / "ui");
       },
       "", reply_detail("面板入口目录解析失败")},
      // The finished text's cap, counted while it is built.
      at_cap,
      over_cap,
      {"one_file_a_thousand_times", thousand_refs, js("big.js", four_mib), "",
       reply_detail(fmt::format("面板内联后总量超过 8MB 上限（{} 字节）",
                                2 * four_mib.size() + kInlinedScriptTags + 9))},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Every case's page is ui/index.html, relative to its app folder.
    const fs::path app = add_app(f, c.label, "ui/index.html");
    if (c.setup) c.setup(app, outside);
    std::error_code ec;
    // symlink_status looks at the name itself, so a page that setup made as a link, even a
    // dangling one, is kept rather than written over; ec keeps a failed check from throwing.
    if (!fs::exists(fs::symlink_status(app / "ui/index.html", ec))) {
      write_file(app / "ui/index.html", c.page);
    }
    const json reply = load_settings_panel(*f.host, c.label);
    if (!c.detail.empty()) {
      // Failures are compared as whole replies, so the detail must match byte for byte, including
      // the system's error message in the missing cases.
      EXPECT_EQ(reply, reply_fail(c.detail).value());
      continue;
    }
    // An ASSERT leaves the whole test, so once one case fails to load, the cases after it do not
    // run.
    ASSERT_EQ(reply.value("ok", false), true) << reply.value("detail", "");
    EXPECT_EQ(reply["name"], c.label);
    const std::string html = reply["html"];
    // Comparing with == keeps a failure from printing both multi-megabyte texts, as EXPECT_EQ
    // would.
    EXPECT_TRUE(html == c.html) << html.substr(0, 200);  // no 8 MiB dumps on failure
  }
}

TEST(SettingsPanel, AppsWithoutAPageAndAppsInAnyState) {
  AdminFixture f;
  // An empty settings_ui: the app declares no page at all.
  add_app(f, "plain", "");
  // A declared page whose file is never written.
  add_app(f, "missing", "ui/none.html");
  // The disabled app still gets its page: load_settings_panel reads the registry's paths and never
  // looks at the status.
  write_file(add_app(f, "off", "page.html", host::AppStatus::disabled()) / "page.html",
             "<p>off</p>");
  // The last two names are not registered; all four get the same reply, naming the app exactly as
  // asked.
  for (const std::string name : {"plain", "missing", "unknown", ""}) {
    EXPECT_EQ(
        load_settings_panel(*f.host, name),
        reply_fail("应用 " + name + " 未提供设置面板（manifest.settings_ui 未声明或文件缺失）")
            .value())
        << name;
  }
  // The success reply holds exactly html, name and ok.
  EXPECT_EQ(load_settings_panel(*f.host, "off"),
            (json{{"html", "<p>off</p>"}, {"name", "off"}, {"ok", true}}));
}

TEST(SettingsPanel, RouteReplies) {
  AdminFixture f;
  write_file(add_app(f, "demo", "index.html") / "index.html", R"(<b>中</b>)");
  // A name with a non-ASCII character and a space, which the query below carries percent-encoded.
  write_file(add_app(f, "中 x", "index.html") / "index.html", "<i>x</i>");
  struct Case {
    std::string path;
    AdminAnswer answer;
  };
  // The last two requests fail in the router before any page is looked up, so they are answered
  // with an error rather than a reply object.
  const std::vector<Case> cases = {
      {"/api/apps/ui?name=demo", R"({"html":"<b>中</b>","name":"demo","ok":true})"},
      {"/api/apps/ui?x=1&name=%E4%B8%AD%20x", R"({"html":"<i>x</i>","name":"中 x","ok":true})"},
      {"/api/apps/ui?name=nope",
       R"({"detail":"应用 nope 未提供设置面板（manifest.settings_ui 未声明或文件缺失）","ok":false})"},
      {"/api/apps/ui", std::unexpected("缺少 name 参数")},
      {"/api/apps/ui?name=%zz", std::unexpected("name 参数编码无效")},
  };
  // Replies are compared as serialized text; nlohmann's default object keeps keys sorted, which is
  // why detail, html, name and ok appear in that order.
  for (const auto& c : cases) EXPECT_EQ(shown(f.request("GET", c.path)), shown(c.answer)) << c.path;
}

// A page of 1 MiB made of tags, the largest allowed, is finished tag by tag to its end. How long
// it takes (it once searched the rest of the page at every tag) is bench_settings_panel's
// business: a time limit here would fail on a busy machine or say nothing on a quiet one.
TEST(SettingsPanel, AMegabyteOfTagsIsFinishedTagByTag) {
  AdminFixture f;
  const fs::path app = add_app(f, "tags", "index.html");
  // One small sheet: in the last case every link names it, yet it is read once per request and
  // inlined from the kept copy.
  write_file(app / "a.css", "p{}");
  const struct {
    const char* label;
    std::string tag;       // repeated to fill the page
    std::string finished;  // what one tag becomes
  } cases[] = {
      {"links without a style sheet", R"(<link rel="icon" href="i.png">)",
       R"(<link rel="icon" href="i.png">)"},
      {"scripts without src", "<script>f()</script>", "<script>f()</script>"},
      {"both", R"(<link href="x"><script>g()</script>)", R"(<link href="x"><script>g()</script>)"},
      {"style sheets inlined", R"(<link rel="stylesheet" href="a.css"><b>)",
       "<style>p{}</style><b>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // As many whole copies as fit in 1 MiB, so the page stays within the entry limit; the 30-byte
    // icon link gives 34,952 copies.
    const std::size_t count = kMaxPanelEntryBytes / c.tag.size();
    std::string page;
    std::string want;
    for (std::size_t i = 0; i < count; ++i) {
      page += c.tag;
      want += c.finished;
    }
    // The same app and page file serve every case; each writes over index.html before loading.
    write_file(app / "index.html", page);
    const json reply = load_settings_panel(*f.host, "tags");
    ASSERT_EQ(reply.value("ok", false), true) << reply.value("detail", "");
    EXPECT_TRUE(reply["html"] == want) << reply["html"].get<std::string>().substr(0, 200);
  }
}

// The page is loaded on the blocking pool: while its loading waits there, the threads that
// serve the console answer other requests.
TEST(SettingsPanel, ThePageLoadsOffTheThreadsThatServeTheConsole) {
  AdminFixture f;
  write_file(add_app(f, "demo", "index.html") / "index.html", "<b>x</b>");
  std::promise<void> opened;
  std::shared_future<void> gate = opened.get_future().share();
  // Every thread of this pool waits at the gate before it takes any work.
  core::BlockingPool gated(1, std::chrono::seconds(10), [gate] { gate.wait(); });
  // Opens the gate on every way out, before the pool waits for its threads.
  struct Opener {
    std::promise<void>& gate;
    void open() {
      // set_value throws future_error once the promise is satisfied; catching it lets open() run
      // both explicitly and again from the destructor.
      try {
        gate.set_value();
      } catch (const std::future_error&) {
      }
    }
    // Runs when an ASSERT leaves the test early; opener is declared after the pool, so it is
    // destroyed first and releases the pool's thread before the pool waits for it.
    ~Opener() { open(); }
  } opener{opened};
  // A copy of the fixture's context with its own blocking pool, so only the requests made below
  // run their blocking work on the gated pool.
  AdminContext gated_context = f.context();
  gated_context.blocking = &gated;
  const auto context = std::make_shared<const AdminContext>(std::move(gated_context));

  // use_future turns each coroutine's result into a future this thread can wait on.
  auto panel = boost::asio::co_spawn(
      f.io, route_admin_request(context, "GET", "/api/apps/ui?name=demo", std::nullopt),
      boost::asio::use_future);
  auto stats =
      boost::asio::co_spawn(f.io, route_admin_request(context, "GET", "/api/stats", std::nullopt),
                            boost::asio::use_future);
  // stats has to finish while the panel's request is still held at the shut gate, showing the
  // serving threads were not taken up by it.
  ASSERT_EQ(stats.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "the console stopped answering while a settings page loads";
  EXPECT_TRUE(stats.get().has_value());
  // A zero wait: the panel must still be pending, since its file work waits on the gated pool; had
  // it run on a serving thread it would already be done.
  EXPECT_EQ(panel.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the page was loaded on a thread that serves the console: " << shown(panel.get());

  // Opening the gate lets the pool's thread start and load the page.
  opener.open();
  ASSERT_EQ(panel.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(shown(panel.get()), R"({"html":"<b>x</b>","name":"demo","ok":true})");
}

TEST(SettingsPanel, ReadPanelResourceRefusesAbsolutePaths) {
  test::TempDir dir;
  write_file(dir.path() / "ui/a.js", "a");
  write_file(dir.path() / "secret.js", "s");
  const fs::path ui = fs::canonical(dir.path() / "ui");
  EXPECT_EQ(shown(read_panel_resource(ui, "a.js")), "a");
  // Joining an absolute path replaces entry_dir, and here the canonical result still lies inside
  // ui, so it is read.
  EXPECT_EQ(shown(read_panel_resource(ui, (ui / "a.js").string())), "a");
  const std::string absolute = (dir.path() / "secret.js").string();
  // An absolute path elsewhere replaces entry_dir the same way and is refused by the containment
  // check; read_panel_resource does not consult is_external_ref.
  EXPECT_EQ(shown(read_panel_resource(ui, absolute)),
            "error: 资源 " + absolute + " 越出入口目录（禁止 ../ 穿越）");
  EXPECT_EQ(shown(read_panel_resource(ui, "/etc/hostname")),
            "error: 资源 /etc/hostname 越出入口目录（禁止 ../ 穿越）");
}

TEST(SettingsPanel, AttributeValuesAsThePageWritesThem) {
  struct Case {
    std::string tag;
    std::string name;
    std::optional<std::string> value;
    std::string span = {};
  };
  // span is the attribute from its name through its closing quote; left empty for cases that
  // expect no value.
  const std::vector<Case> cases = {
      {R"(<script src="A.js">)", "src", "A.js", R"(src="A.js")"},
      {R"(<script SRC='m.js' type="module")", "src", "m.js", "SRC='m.js'"},
      {R"(<script src='x' data-src="y")", "src", "y", R"(src="y")"},  // double quotes first
      {R"(<script src = "a.js")", "src", std::nullopt},
      {R"(<script src=a.js)", "src", std::nullopt},
      {R"(<script src="a.js)", "src", std::nullopt},
      {R"(<link href="">)", "href", "", R"(href="")"},
  };
  for (const auto& c : cases) {
    const auto got = html_attr_value(c.tag, c.name);
    ASSERT_EQ(got.has_value(), c.value.has_value()) << c.tag;
    if (!got) continue;
    EXPECT_EQ(got->value, *c.value) << c.tag;
    // begin and end are found in a lowercased copy of the tag; lowering ASCII keeps every length,
    // so they line up with the tag as written.
    EXPECT_EQ(c.tag.substr(got->begin, got->end - got->begin), c.span) << c.tag;
  }
}

TEST(SettingsPanel, ExternalReferences) {
  // Leading white space is trimmed before the prefixes are tried.
  for (const char* ref : {"http://a", "https://a", "data:x", "//cdn/a", "/a", "  /a"}) {
    EXPECT_TRUE(is_external_ref(ref)) << ref;
  }
  for (const char* ref : {"", "a.js", "HTTP://a", "file:///etc/passwd", "./a", "../a"}) {
    EXPECT_FALSE(is_external_ref(ref)) << ref;
  }
}

}  // namespace
}  // namespace velkor::admin
