/*
 * Tests that the guarded calls turn a fault or C++ exception inside a test app's export into the
 * codes exports.h documents, and that a missing optional export fails its lookup with dlsym's
 * text. Each case opens a test app variant, looks up its exports and calls them through the
 * guards. Init runs first with a real context, since the app keeps the callbacks it is given.
 */
#include "host/exports.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_calls/ffi_context.h"
#include "os/fault_guard.h"
#include "testing/host_test_support.h"

namespace velkor::host {
namespace {

using namespace velkor::test;

// On a failed load this records a non-fatal failure and returns a default SharedLibrary, so the
// test goes on to its own assertions.
os::SharedLibrary open(std::string_view variant) {
  auto lib = os::load_library_quiet(test_app_library(variant).string());
  EXPECT_TRUE(lib) << lib.error();
  return lib ? std::move(*lib) : os::SharedLibrary();
}

TEST(GuardedExports, FaultsAndExceptionsBecomeCodes) {
  const std::string request = R"({"action":"a","data":null})";
  const auto* req = reinterpret_cast<const std::uint8_t*>(request.data());
  struct Case {
    std::string variant;
    std::uint32_t event_code;  // from on_event
    std::uint32_t ui_code;     // from on_ui_action, 0 when it returns
  };
  const Case cases[] = {
      {"echo", 0, 0},
      {"crash_event", os::kAccessViolation, 0},
      {"crash_ui", 0, os::kAccessViolation},
      {"throwing", os::kCxxException, os::kCxxException},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variant);
    auto lib = open(c.variant);
    auto init = lookup_init_export(lib);
    auto on_event = lookup_on_event_export(lib);
    auto on_ui = lookup_on_ui_action_export(lib);
    ASSERT_TRUE(init && on_event && on_ui);
    // The app keeps the callbacks it is given; its event handler calls back into the host.
    const HostApi api = host_calls::hand_out_context(std::make_shared<host_calls::FfiContext>());
    ASSERT_EQ(call_app_init_guarded(*init, &api, nullptr, 0), 0);
    EXPECT_EQ(call_app_on_event_guarded(*on_event, nullptr, 0), c.event_code);

    std::vector<std::uint8_t> out(64);
    auto ui = call_app_on_ui_action_guarded(*on_ui, req, request.size(), out.data(), out.size());
    if (c.ui_code != 0) {
      ASSERT_FALSE(ui);
      EXPECT_EQ(ui.error(), c.ui_code);
    } else {
      ASSERT_TRUE(ui);
      // *ui is the reply length: the 18-byte prefix, the 26-byte request and the closing brace
      // make 45, which fits the 64-byte buffer.
      EXPECT_EQ(std::string(out.begin(), out.begin() + *ui),
                R"({"ok":true,"data":)" + request + "}");
    }
  }
}

TEST(GuardedExports, InitFaultIsTheNegatedCodeAndShutdownFaultTheCode) {
  auto crash_init = open("crash_init");
  auto init = lookup_init_export(crash_init);
  ASSERT_TRUE(init);
  const HostApi api{};  // the app copies the table, then faults
  // 0xC0000005 as a 32-bit signed value is -1073741819, and negating it gives 1073741819.
  EXPECT_EQ(call_app_init_guarded(*init, &api, nullptr, 0), 1073741819);

  auto crash_shutdown = open("crash_shutdown");
  auto shutdown = lookup_shutdown_export(crash_shutdown);
  ASSERT_TRUE(shutdown);
  EXPECT_EQ(call_app_shutdown_guarded(*shutdown), os::kAccessViolation);

  auto abi = lookup_abi_version_export(crash_shutdown);
  ASSERT_TRUE(abi);
  EXPECT_EQ(call_app_abi_version_guarded(*abi), 1u);
}

TEST(GuardedExports, OptionalUiActionExportMayBeMissing) {
  auto lib = open("no_ui");
  auto on_ui = lookup_on_ui_action_export(lib);
  // The loader turns this failure into a null on_ui_action rather than refusing the app.
  ASSERT_FALSE(on_ui);
  EXPECT_TRUE(on_ui.error().starts_with("dlsym failed: ")) << on_ui.error();
}

}  // namespace
}  // namespace velkor::host
