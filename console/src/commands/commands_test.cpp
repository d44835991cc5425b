/*
 * Tests the argument readers and each command of commands.h directly, without the dispatcher. The
 * argument cases are table driven: error_of turns any read_*_args into a function that gives only
 * its error text, so readers of different record types share one list. open_url_native is checked
 * against a recording program named xdg-open placed first on PATH. fw_request is checked before
 * start-up and against a framework started in a temporary directory. The float commands are
 * checked against shells that record their window operations or have no windows, and self_update
 * against the build without an updater.
 */
#include "console/src/commands/commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <string>
#include <vector>

#include "console/src/testing/command_test_support.h"
#include "console/src/testing/console_test_support.h"
#include "store/settings.h"
#include "store/store.h"
#include "testing/eventually.h"
#include "testing/recording_program.h"

namespace velkor::console {
namespace {

using nlohmann::json;
using test::SmallFramework;
using test::WindowShell;
using velkor::test::eventually;

// ---- arguments

struct ArgCase {
  std::string name;
  // Erases the reader's record type, so one vector can hold cases for all four readers.
  std::function<std::optional<std::string>(const json&)> read;  // the error text, if any
  json args;
  std::optional<std::string> error;
};

// Keeps the error and drops the record, so a successful read compares equal to a case whose error
// is empty.
template <class Reader>
std::function<std::optional<std::string>(const json&)> error_of(Reader reader) {
  return [reader](const json& args) -> std::optional<std::string> {
    auto read = reader(args);
    if (read) return std::nullopt;
    return read.error();
  };
}

TEST(CommandArguments, AMissingOrMistypedArgumentFailsWithTheArgumentError) {
  const auto fw = error_of(read_fw_request_args);
  const auto url = error_of(read_open_url_args);
  const auto show = error_of(read_float_show_args);
  const auto update = error_of(read_self_update_args);
  // A case with {} as its error expects success. Extra members such as x are ignored, and a
  // non-object argument reads as fw_request's first member, method, missing.
  const std::vector<ArgCase> cases = {
      {"fw all given", fw, {{"method", "GET"}, {"path", "/api/x"}, {"body", "{}"}}, {}},
      {"fw body null", fw, {{"method", "GET"}, {"path", "/"}, {"body", nullptr}}, {}},
      {"fw body absent, extra member", fw, {{"method", "GET"}, {"path", "/"}, {"x", 1}}, {}},
      {"fw method missing", fw, {{"path", "/"}}, "命令 fw_request 缺少参数 method"},
      {"fw path number",
       fw,
       {{"method", "GET"}, {"path", 3}},
       "命令 fw_request 的参数 path 类型不符，应为字符串"},
      {"fw body object",
       fw,
       {{"method", "POST"}, {"path", "/"}, {"body", json::object()}},
       "命令 fw_request 的参数 body 类型不符，应为字符串或 null"},
      {"fw args not an object", fw, json::array({"GET", "/"}), "命令 fw_request 缺少参数 method"},
      {"url given", url, {{"url", "https://a"}}, {}},
      {"url null", url, {{"url", nullptr}}, "命令 open_url_native 的参数 url 类型不符，应为字符串"},
      {"url missing", url, json::object(), "命令 open_url_native 缺少参数 url"},
      {"show given", show, {{"show", false}}, {}},
      {"show as text",
       show,
       {{"show", "true"}},
       "命令 float_show 的参数 show 类型不符，应为布尔值"},
      {"show missing", show, json::object(), "命令 float_show 缺少参数 show"},
      {"update without digest", update, {{"url", "https://a"}}, {}},
      {"update digest number",
       update,
       {{"url", "https://a"}, {"sha256", 1}},
       "命令 self_update 的参数 sha256 类型不符，应为字符串或 null"},
  };
  for (const auto& c : cases) {
    // The case name is streamed so that a failing comparison says which row failed.
    EXPECT_EQ(c.read(c.args), c.error) << c.name;
  }
}

TEST(CommandArguments, BodyNullAndBodyAbsentBothMeanNoBody) {
  // Null and absence must both give nullopt; only the string carries a body.
  auto with_null = read_fw_request_args({{"method", "POST"}, {"path", "/p"}, {"body", nullptr}});
  auto absent = read_fw_request_args({{"method", "POST"}, {"path", "/p"}});
  auto given = read_fw_request_args({{"method", "POST"}, {"path", "/p"}, {"body", "{\"a\":1}"}});
  ASSERT_TRUE(with_null && absent && given);
  EXPECT_EQ(with_null->body, std::nullopt);
  EXPECT_EQ(absent->body, std::nullopt);
  EXPECT_EQ(given->body, "{\"a\":1}");
}

// ---- open_url_native

// A stand-in for xdg-open first on PATH that records the arguments of each call.
class OpenUrlNative : public ::testing::Test {
 protected:
  // The temporary directory holds the recording xdg-open. Placing it before the system directories
  // on PATH makes open_url_native find it first, and ScopedEnv restores PATH afterwards.
  velkor::test::TempDir bin;
  velkor::test::RecordingProgram opener{bin.path(), "xdg-open"};
  velkor::test::ScopedEnv path{"PATH", bin.path().string() + ":/usr/bin:/bin"};
};

// resize pads with 'a' up to the byte count, so 2048 is the longest link accepted and 2049 the
// shortest refused for its length.
std::string link_of_length(std::size_t bytes) {
  std::string link = "https://example.com/";
  link.resize(bytes, 'a');
  return link;
}

TEST_F(OpenUrlNative, AcceptedLinksReachTheOpenerAsItsOneArgument) {
  // The test checks that the link full of shell syntax reaches the opener as one unchanged
  // argument and that no file named in it appears.
  const std::vector<std::string> accepted = {
      "http://",  // the prefix alone
      "https://example.com/a?b=c#d",
      "mailto:someone@example.com",
      "https://example.com/路径/文件",
      link_of_length(2048),
      // What a shell would run, had the link passed through one.
      "https://example.com/;touch${IFS}pwned|$(id)&`id`>x",
  };
  for (const auto& link : accepted) {
    EXPECT_EQ(open_url_native({.url = link}), CommandResult(json(nullptr))) << link;
  }

  // open_url_native may return before the opener has recorded its call, so the calls are polled
  // until all are in.
  ASSERT_TRUE(eventually([&] { return opener.calls().size() == accepted.size(); }));
  std::vector<std::string> opened;
  for (const auto& call : opener.calls()) {
    ASSERT_EQ(call.size(), 1u);
    opened.push_back(call[0]);
  }
  auto expected = accepted;
  // Both lists are sorted because the opener calls may be recorded in any order.
  std::sort(opened.begin(), opened.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(opened, expected);
  // The link's shell syntax would have created this file in the working directory had a shell run
  // it.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::current_path() / "pwned"));
}

TEST_F(OpenUrlNative, RefusedLinksFailWithTheirTextAndStartNothing) {
  const std::string scheme = "仅支持 http(s)/mailto 链接";
  const std::string illegal = "链接含非法字符";
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"HTTP://example.com", scheme},
      {"Https://example.com", scheme},
      {"ftp://example.com", scheme},
      {"javascript:alert(1)", scheme},
      {"file:///etc/passwd", scheme},
      {"", scheme},
      {"http:/", scheme},
      {" https://example.com", scheme},
      {"ftp://" + std::string(3000, 'a'), scheme},  // the prefix is tested before the length
      {link_of_length(2049), illegal},
      {"https://example.com/a b", illegal},
      {"https://example.com/a\tb", illegal},
      {"https://example.com/a\nb", illegal},
      {"https://example.com/a\x7f", illegal},
      {"https://example.com/a\u3000b", illegal},
      {"https://example.com/a\u00a0b", illegal},
      {"https://example.com/a\u0085b", illegal},
      {"https://example.com/a\u2028b", illegal},
      {"https://example.com/a\u009fb", illegal},
      {"https://example.com/a\"b", illegal},
      {"https://example.com/a'b", illegal},
      {std::string("https://example.com/a\0b", 23), illegal},
      {"https://example.com/\xff", illegal},  // not UTF-8
  };
  // Each refusal is answered synchronously with its text; the single recorded call checked below
  // shows none of them started the opener.
  for (const auto& [link, text] : refused) {
    EXPECT_EQ(open_url_native({.url = link}), CommandResult(std::unexpected(text))) << link;
  }
  // One accepted call afterwards: once it is recorded, it is the only one.
  ASSERT_EQ(open_url_native({.url = "https://example.com/last"}), CommandResult(json(nullptr)));
  ASSERT_TRUE(eventually([&] { return !opener.calls().empty(); }));
  EXPECT_EQ(opener.calls(), (std::vector<std::vector<std::string>>{{"https://example.com/last"}}));
}

TEST(OpenUrlNativeWithoutOpener, AnOpenerThatCannotStartIsTheBrowserError) {
  velkor::test::TempDir empty;
  // PATH holds only an empty directory, so no xdg-open is found and starting it fails.
  velkor::test::ScopedEnv path("PATH", empty.path().string());
  // The system's error text follows the fixed prefix.
  EXPECT_EQ(open_url_native({.url = "https://example.com"}),
            CommandResult(std::unexpected("启动系统浏览器失败: No such file or directory")));
}

// ---- fw_request

CommandResult request(test::StartedFramework& fw, FwRequestArgs args) {
  // Spawns the coroutine on the framework's executor and blocks on the future until it completes,
  // so each test reads the result synchronously.
  return boost::asio::co_spawn(fw.executor(), fw_request(fw.slot, std::move(args)),
                               boost::asio::use_future)
      .get();
}

TEST(FwRequest, BeforeStartUpItAnswersThatTheFrameworkIsStarting) {
  auto slot = std::make_shared<FwSlot>();
  FwRequestArgs args{.method = "GET", .path = "/api/overview"};
  // An empty slot is all this needs; no framework is started.
  auto answer = test::run_to_end(fw_request(slot, std::move(args)));
  EXPECT_EQ(answer, CommandResult(std::unexpected("框架启动中，请稍候")));
}

TEST(FwRequest, AfterStartUpTheRouterAnswersAndItsReplyTextIsTheResult) {
  velkor::test::TempDir root;
  test::StartedFramework fw(root.path(), test::unreachable_endpoints());
  ASSERT_TRUE(fw.state());

  auto overview = request(fw, {.method = "GET", .path = "/api/overview"});
  ASSERT_TRUE(overview) << overview.error();
  // The result must be a JSON string holding the reply text, not the parsed reply.
  ASSERT_TRUE(overview->is_string());  // the reply's JSON text, parsed again by the page
  const auto reply = json::parse(overview->get<std::string>());
  EXPECT_TRUE(reply.contains("bots"));

  // Router errors come back unchanged.
  EXPECT_EQ(request(fw, {.method = "GET", .path = "/api/nope?x=1"}),
            CommandResult(std::unexpected("未知接口: GET /api/nope")));
  // PUT is passed to the router and refused there as an unknown route; in the previous request,
  // the query was left out of the error text.
  EXPECT_EQ(request(fw, {.method = "PUT", .path = "/api/overview"}),
            CommandResult(std::unexpected("未知接口: PUT /api/overview")));

  // No body and the body "{}" are the same request.
  const auto no_body = request(fw, {.method = "POST", .path = "/api/bots/create"});
  // Whole results are compared, so both requests must give the same reply text.
  EXPECT_EQ(no_body, request(fw, {.method = "POST", .path = "/api/bots/create", .body = "{}"}));
}

// ---- float window commands

TEST(FloatCommands, FloatShowBeforeStartUpMovesTheWindowAndStoresNothing) {
  // Both windows exist, so each call records its operation.
  WindowShell shell({"main", "float"});
  FwSlot empty;
  // An empty slot skips the store but still moves the window.
  EXPECT_EQ(float_show(empty, shell, {.show = true}), CommandResult(json(nullptr)));
  EXPECT_EQ(float_show(empty, shell, {.show = false}), CommandResult(json(nullptr)));
  EXPECT_EQ(shell.operations(), (std::vector<std::string>{"show float", "hide float"}));
}

TEST(FloatCommands, FloatShowAfterStartUpAlsoRemembersTheChoice) {
  SmallFramework fw;
  WindowShell shell({"main", "float"});
  auto& store = *fw.state()->admin->store;

  ASSERT_EQ(float_show(*fw.slot, shell, {.show = true}), CommandResult(json(nullptr)));
  // The setting follows each call: "1" after showing, "0" after hiding.
  EXPECT_EQ(store::get_setting(store, "ui.float_visible"), "1");
  ASSERT_EQ(float_show(*fw.slot, shell, {.show = false}), CommandResult(json(nullptr)));
  EXPECT_EQ(store::get_setting(store, "ui.float_visible"), "0");
  EXPECT_EQ(shell.operations(), (std::vector<std::string>{"show float", "hide float"}));
}

TEST(FloatCommands, WithoutWindowsTheyDoNothingHarmful) {
  // A shell with no windows: float_show and float_open_main still answer null, and only float_menu
  // fails.
  HeadlessShell shell;
  FwSlot empty;
  SmallFramework fw;
  EXPECT_EQ(float_show(empty, shell, {.show = true}), CommandResult(json(nullptr)));
  EXPECT_EQ(float_show(*fw.slot, shell, {.show = false}), CommandResult(json(nullptr)));
  // The setting is stored even though no window exists, since the store is written before the
  // shell is asked.
  EXPECT_EQ(store::get_setting(*fw.state()->admin->store, "ui.float_visible"), "0");
  EXPECT_EQ(float_open_main(shell), CommandResult(json(nullptr)));
  EXPECT_EQ(float_menu(shell), CommandResult(std::unexpected("悬浮窗不存在")));
}

TEST(FloatCommands, FloatOpenMainRestoresShowsAndFocusesMain) {
  WindowShell shell({"main", "float"});
  EXPECT_EQ(float_open_main(shell), CommandResult(json(nullptr)));
  // The one operation shows and focuses main; float is untouched.
  EXPECT_EQ(shell.operations(), (std::vector<std::string>{"show main focus"}));
}

TEST(FloatCommands, FloatMenuPopsItsFourEntriesUpOverTheFloatWindow) {
  WindowShell shell({"main", "float"});
  EXPECT_EQ(float_menu(shell), CommandResult(json(nullptr)));
  // The recorded operation lists the entry ids in order, with the separator as an empty id between
  // f_hide and f_quit.
  EXPECT_EQ(shell.operations(), (std::vector<std::string>{"menu float f_show,f_hide,,f_quit"}));
  EXPECT_EQ(shell.menu_texts(),
            (std::vector<std::string>{"显示主界面", "隐藏悬浮窗", "", "退出 Velkor"}));
}

TEST(FloatCommands, FloatMenuFailsWithoutTheFloatWindowOrWithTheShellsError) {
  WindowShell main_only({"main"});
  EXPECT_EQ(float_menu(main_only), CommandResult(std::unexpected("悬浮窗不存在")));
  // The missing window is answered before any pop-up, so nothing is recorded.
  EXPECT_TRUE(main_only.operations().empty());

  WindowShell failing({"main", "float"});
  // popup_error makes the shell's pop-up fail with this text, which float_menu returns unchanged.
  failing.popup_error = "菜单弹出失败";
  EXPECT_EQ(float_menu(failing), CommandResult(std::unexpected("菜单弹出失败")));
}

// ---- self_update

TEST(SelfUpdate, ThisBuildSaysItHasNoUpdater) {
  // Even a call with a digest fails, because the stub looks at no argument.
  EXPECT_EQ(self_update({.url = "https://example.com/pkg.zip", .sha256 = "ab"}),
            CommandResult(std::unexpected("在线更新暂未开放")));
}

}  // namespace
}  // namespace velkor::console
