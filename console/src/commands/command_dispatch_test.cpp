/*
 * Tests dispatch_console_command through the same bind_front binding the web shell uses, on a
 * private io_context that each invoke runs until no work is left. The checks cover each of the
 * seven names reaching its body and being answered exactly once. They also check that argument
 * errors come before a command's own code, that window commands act through the shell, and that
 * log_stream answers its history after start-up. Finally they check that any name other than an
 * exact match is neither handled nor answered.
 */
#include "console/src/commands/command_dispatch.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "console/src/commands/log_stream.h"
#include "console/src/testing/command_test_support.h"
#include "core/async/cancellation.h"

namespace velkor::console {
namespace {

using nlohmann::json;
using Answer = std::expected<json, std::string>;

// Dispatches on a private io_context, runs it to its end and gives every answer received.
struct Dispatcher {
  // Handled or not, and the answers the invocation got.
  std::pair<bool, std::vector<Answer>> invoke(std::string name, json args = json::object()) {
    // Shared, so the answer lambda moved into the spawned task and this function see the same
    // vector.
    auto answers = std::make_shared<std::vector<Answer>>();
    const bool handled = dispatch(CommandInvocation{
        .name = std::move(name), .args = std::move(args), .answer = [answers](Answer a) {
          answers->push_back(std::move(a));
        }});
    // After an earlier invoke, run has returned and left the context stopped; without restart, a
    // second invoke on the same Dispatcher would run nothing.
    io.restart();
    // run returns once the spawned body and all the work it posted have finished, so every answer
    // is in by the next line.
    io.run();
    return {handled, *answers};
  }

  boost::asio::io_context io;
  // A shell with only the window "main", so float_menu answers its missing-window error.
  std::shared_ptr<test::WindowShell> shell =
      std::make_shared<test::WindowShell>(std::set<std::string, std::less<>>{"main"});
  // An empty slot: the state is unpublished, so fw_request and log_stream answer
  // kFrameworkStarting.
  std::shared_ptr<FwSlot> slot = std::make_shared<FwSlot>();
  // Bound as the web shell binds it.
  std::function<bool(CommandInvocation)> dispatch =
      std::bind_front(dispatch_console_command,
                      CommandContext{.shell = shell, .slot = slot, .executor = io.get_executor()});
};

TEST(DispatchConsoleCommand, EachOfTheSevenReachesItsBodyAndIsAnsweredOnce) {
  const std::string starting = "框架启动中，请稍候";
  struct Case {
    std::string name;
    json args;
    Answer expected;
  };
  // Each expectation is what the command gives with no framework, no updater and only "main".
  // self_update falls to the stub because the context has no pool or updater.
  const std::vector<Case> cases = {
      {"fw_request", {{"method", "GET"}, {"path", "/api/overview"}}, std::unexpected(starting)},
      {"log_stream", json::object(), std::unexpected(starting)},
      {"self_update", {{"url", "https://example.com/u.zip"}}, std::unexpected("在线更新暂未开放")},
      {"float_show", {{"show", true}}, json(nullptr)},
      {"float_open_main", json::object(), json(nullptr)},
      {"float_menu", json::object(), std::unexpected("悬浮窗不存在")},  // main only
      {"open_url_native",
       {{"url", "ftp://example.com"}},
       std::unexpected("仅支持 http(s)/mailto 链接")},
  };
  // Ties the case list to the dispatch table, so a command added without a case here fails the
  // test.
  ASSERT_EQ(console_command_names().size(), cases.size());
  for (const auto& [name, args, expected] : cases) {
    // A fresh Dispatcher per case keeps one command's answers and shell operations out of the
    // next.
    Dispatcher d;
    auto [handled, answers] = d.invoke(name, args);
    EXPECT_TRUE(handled) << name;
    EXPECT_EQ(answers, std::vector<Answer>{expected}) << name;
  }
}

// log_stream's argument is read before anything else, as every command's.
TEST(DispatchConsoleCommand, LogStreamReadsItsArgument) {
  Dispatcher d;
  // after_seq given as a string is refused before log_stream looks at the empty slot, which would
  // otherwise answer the starting text.
  auto [handled, answers] = d.invoke("log_stream", {{"after_seq", "12"}});
  EXPECT_TRUE(handled);
  EXPECT_EQ(answers, std::vector<Answer>{std::unexpected(
                         "命令 log_stream 的参数 after_seq 类型不符，应为非负整数或 null")});
}

TEST(DispatchConsoleCommand, WindowCommandsActThroughTheShell) {
  Dispatcher d;
  d.invoke("float_show", {{"show", true}});
  d.invoke("float_open_main");
  // Both calls share one Dispatcher, so the operations accumulate in call order; the second also
  // shows that invoke works again after restart.
  EXPECT_EQ(d.shell->operations(), (std::vector<std::string>{"show float", "show main focus"}));
}

TEST(DispatchConsoleCommand, ArgumentErrorsComeBeforeTheCommandsOwnCode) {
  Dispatcher d;  // the framework is not started: the body would say so
  // method is missing and the slot is empty; the argument error wins, which shows the read comes
  // before the slot check.
  auto [handled, answers] = d.invoke("fw_request", {{"path", "/api/overview"}});
  EXPECT_TRUE(handled);
  EXPECT_EQ(answers, std::vector<Answer>{std::unexpected("命令 fw_request 缺少参数 method")});
}

TEST(DispatchConsoleCommand, AfterStartUpLogStreamAnswersTheHistoryToTheCaller) {
  Dispatcher d;
  test::SmallFramework fw;
  // Publishing the state takes log_stream past the starting check.
  d.slot->set(fw.state());
  host::push_log_entry(*fw.state()->admin->log_hub,
                       {.source = "framework", .level = "INFO", .line = "hello", .ts = 5});
  fw.state()->shutdown->cancel();  // the forwarder ends at once, so the io_context runs dry
  auto [handled, answers] = d.invoke("log_stream");
  EXPECT_TRUE(handled);
  // The one pushed entry comes back as a one-element array holding its JSON text, carrying seq 1.
  EXPECT_EQ(answers, std::vector<Answer>{json::array({R"({"level":"INFO","line":"hello","seq":1,)"
                                                      R"("source":"framework","ts":5})"})});
  // The history goes only to the caller's answer; the shell receives no event.
  EXPECT_TRUE(d.shell->events().empty()) << d.shell->events().size() << " events";
}

TEST(DispatchConsoleCommand, OtherNamesAreNotHandledAndNeverAnswered) {
  // Changed case, surrounding spaces, a hyphen, a shortened name, an extended name and the empty
  // name all miss the byte-exact comparison.
  for (const std::string name :
       {"FW_REQUEST", "Fw_request", "fw_request ", " fw_request", "fw-request", "fw_reques", "",
        "unknown", "float_show_", "self_update2"}) {
    Dispatcher d;
    auto [handled, answers] = d.invoke(name, {{"show", true}});
    EXPECT_FALSE(handled) << name;
    EXPECT_TRUE(answers.empty()) << name;
  }
  Dispatcher d;
  // The length constructor keeps the trailing NUL, giving an 11-byte name that differs from the
  // table's "log_stream".
  auto [handled, answers] = d.invoke(std::string("log_stream\0", 11));
  EXPECT_FALSE(handled);
  // Nothing reached the shell either.
  EXPECT_TRUE(d.shell->operations().empty());
}

}  // namespace
}  // namespace velkor::console
