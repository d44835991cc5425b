// The link opener the shells and the pages share: the checks a link must pass, and opening it
// with the system's browser.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "console/src/shell/command_invocation.h"

namespace velkor::console {

struct OpenUrlArgs {
  std::string url;
};

// The checks of a link, in this order: it begins, byte for byte, with "https://", "http://" or
// "mailto:" (else "仅支持 http(s)/mailto 链接"); it is at most 2048 bytes long and holds no
// control character (U+0000-U+001F, U+007F-U+009F), no Unicode white space, no double or
// single quote and nothing that is not well-formed UTF-8 (else "链接含非法字符").
std::expected<void, std::string> check_native_url(std::string_view url);

// Checks the link (check_native_url), then starts xdg-open with the link as its one argument,
// without a shell, and does not wait for it (os/process_spawn.h). Null, or the check's text,
// or "启动系统浏览器失败: {}" with the system's error text.
CommandResult open_url_native(const OpenUrlArgs& args);

}  // namespace velkor::console
