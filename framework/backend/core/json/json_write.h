// Writing JSON values as compact text: byte for byte what the JSON library's own
// `dump(-1, ' ', false, error_handler_t::replace)` writes (no spaces, UTF-8 kept as it is, control
// characters escaped, bytes that are not UTF-8 replaced by U+FFFD), without its per-byte work.
//
// Texts that need no escape (most of what is written: ids, keys, contents, icons) are copied in
// one piece; texts with escapes, integers and structure are written here; floating-point numbers
// and texts that are not UTF-8 are left to the library's writer, so their form stays its own.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace velkor::core {

// Appends `text` as a JSON string (quotes included).
void append_json_string(std::string& out, std::string_view text);

// Appends `value` as compact JSON text.
void append_json(std::string& out, const nlohmann::json& value);

// The same for JSON text written into a log line: DEL, the C1 control characters (U+0080 to
// U+009F) and the bidirectional formatting characters (U+061C, U+200E, U+200F, U+202A to U+202E,
// U+2066 to U+2069) are written as \uXXXX escapes as well, so the line reads in a terminal or an
// editor as it was written and its JSON still reads back to the same texts. Otherwise the text
// is what append_json_string and append_json write.
void append_log_json_string(std::string& out, std::string_view text);
void append_log_json(std::string& out, const nlohmann::json& value);

// `value` as compact JSON text, in a string reserved once for about its whole size (a value can
// be hundreds of KiB).
std::string json_text(const nlohmann::json& value);

}  // namespace velkor::core
