/*
 * Unloads an app in a fixed order under the host's change lock. Also maps a developer app name to
 * its folder after checking the name character by character, decoding UTF-8 so that two-byte C1
 * controls are caught as well as ASCII ones.
 */
#include "host/apps.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/log.h"
#include "core/utf8.h"
#include "host/app_host_internal.h"

namespace velkor::host {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "velkor_host::host";

// Decodes one UTF-8 character at `i`; an invalid byte counts as itself.
char32_t next_char(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // The lead byte decides how many continuation bytes follow: 0xC0..0xDF one, 0xE0..0xEF two, 0xF0
  // and above three. For example, "\xc2\x85" gives 0x02 from the lead byte, then (0x02<<6)|0x05 =
  // 0x85.
  const int extra = b0 >= 0xF0 ? 3 : b0 >= 0xE0 ? 2 : b0 >= 0xC0 ? 1 : 0;
  // A lone continuation byte comes back as its own value, such as 0x85, and the range check below
  // still rejects it.
  if (extra == 0 || i + extra >= s.size()) {
    ++i;
    return b0;
  }
  char32_t c = b0 & (0x3F >> extra);
  for (int k = 1; k <= extra; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += extra + 1;
  return c;
}

bool valid_dev_name(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size();) {
    const char32_t c = next_char(name, i);
    if (c == U'*' || c == U'.' || c == U'/' || c == U':' || c == U'\\' || c < 0x20 ||
        (c >= 0x7F && c <= 0x9F)) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::expected<void, std::string> unload_app(AppHost& host, std::string_view name) {
  const auto changing = host.lock_app_changes();
  auto entry = host.find_app(name);
  if (!entry) return std::unexpected(fmt::format("应用 {} 不存在", name));
  const std::string app(name);

  // Stopped is published before the queue closes and before shutdown, so observers see it even
  // while shutdown waits on a running handler.
  set_app_status(entry->status_cell(), AppStatus::stopped());
  entry->close_event_queue();
  AppHostInternals::tools(host).remove_owned_by(app);

  std::shared_ptr<LoadedLibrary> library = entry->take_library();
  // A null slot means nothing is loaded; the call still succeeds, after the status, queue and
  // tools steps above.
  if (!library) return {};

  const auto outcome = library->shut_down(AppHostInternals::shutdown_grace(host));
  // Only a shutdown that ran and returned non-zero is logged; other outcome kinds are not.
  if (outcome.kind == LoadedLibrary::ShutdownOutcome::Kind::kRan && outcome.code != 0) {
    log::warn(kTarget, "应用 shutdown 异常", {{"app", app}, {"code", outcome.code}});
  }

  if (entry->resident()) {
    log::info(kTarget, "常驻应用已逻辑卸载（动态库保留，不 dlclose）", {{"app", app}});
    keep_for_process(std::move(library));
  }
  return {};
}

std::expected<fs::path, std::string> dev_app_dir(const AppHost& host, std::string_view name) {
  if (!valid_dev_name(name))
    return std::unexpected(fmt::format("非法应用名: {}", core::quote_escaped(name)));
  fs::path folder = host.dev_dir() / std::string(name);
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    return std::unexpected(
        fmt::format("开发中应用 {} 不存在（{} 下无此目录）", name, host.dev_dir().string()));
  }
  return folder;
}

}  // namespace velkor::host
