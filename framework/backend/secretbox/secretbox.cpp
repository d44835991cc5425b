/*
 * Reads and writes protected settings by joining the store's get_setting and set_setting to
 * open_sealed_value and seal_value. put_sealed_setting seals first through seal_setting_value and
 * writes only when sealing worked, so a failure leaves the stored value as it was. Failures are
 * logged under kTarget with the setting key as a field, never the value.
 */
#include "secretbox/secretbox.h"

#include <fmt/format.h>

#include "secretbox/sealed_value.h"
#include "core/log.h"
#include "store/settings.h"

namespace velkor::secretbox {
namespace {

constexpr std::string_view kTarget = "velkor_admin::secretbox";

}  // namespace

std::optional<std::string> get_sealed_setting(store::Store& store, std::string_view key) {
  auto raw = store::get_setting(store, key);
  if (!raw) return std::nullopt;
  return open_sealed_value(*raw);
}

std::expected<std::string, std::string> seal_setting_value(std::string_view key,
                                                           std::string_view value) {
  auto sealed = seal_value(value);
  if (!sealed) {
    // The message holds only seal_value's reason. The same text is logged at ERROR and returned,
    // so a caller's error can be matched to its log record.
    std::string message = fmt::format("凭证加密失败，拒绝明文落盘: {}", sealed.error());
    log::error(kTarget, message, {{"key", key}});
    return std::unexpected(std::move(message));
  }
  return sealed;
}

std::expected<void, std::string> put_sealed_setting(store::Store& store, std::string_view key,
                                                    std::string_view value) {
  auto sealed = seal_setting_value(key, value);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  // The sealed text, not the value, is what reaches set_setting; a store error is logged at WARN
  // with its text.
  if (auto written = store::set_setting(store, key, *sealed); !written) {
    std::string message = fmt::format("framework_config 写入失败: {}", written.error().to_string());
    log::warn(kTarget, message, {{"key", key}});
    return std::unexpected(std::move(message));
  }
  return {};
}

}  // namespace velkor::secretbox
