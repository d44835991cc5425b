// Reading JSON text with nlohmann's SAX reader while knowing where in the text the reader is,
// the words error texts use for the kinds of JSON values, and JSON integers as signed 64-bit
// values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace velkor::core {

// 1-based line; column = bytes read on that line (so the first byte of a line is column 1).
struct TextPosition {
  std::size_t line = 1;
  std::size_t column = 0;
};

// How at_position writes a position: "at line 3 column 7", or "at line 3, column 7" (the
// form of the admin API's replies).
enum class PositionForm { kPlain, kComma };

// "<message> at line <l> column <c>" (kPlain) or "<message> at line <l>, column <c>" (kComma).
std::string at_position(std::string_view message, TextPosition where, PositionForm form);

// Where the reader is: just after the last byte it read, and just before that byte (the
// lexer reads one byte past a number, so a number ends at before_last).
struct ReadPosition {
  TextPosition now;
  TextPosition before_last;
};

// An input iterator over text for nlohmann::json::sax_parse that moves a shared ReadPosition
// as the reader takes bytes. The position must outlive every copy of the iterator.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* at, ReadPosition* where) : at_(at), where_(where) {}

  reference operator*() const { return *at_; }
  CountingIterator& operator++() {
    where_->before_last = where_->now;
    if (*at_ == '\n') {
      ++where_->now.line;
      where_->now.column = 0;
    } else {
      ++where_->now.column;
    }
    ++at_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CountingIterator& other) const { return at_ == other.at_; }

 private:
  const char* at_;
  ReadPosition* where_;
};

// Runs the strict SAX `reader` (a nlohmann SAX handler with `error()`, the optional text of the
// fault it met) over `text`, which must be one JSON value, with `where` following the reader.
// The fault, if any: the reader's own, "expected value (byte-order mark) at line 1 column 1"
// for a text that starts with one, or "invalid JSON at line L column C" where parsing stopped.
template <class Reader>
std::optional<std::string> read_strict(std::string_view text, Reader& reader, ReadPosition& where) {
  if (text.starts_with("\xEF\xBB\xBF")) {
    return at_position("expected value (byte-order mark)", {1, 1}, PositionForm::kPlain);
  }
  CountingIterator first(text.data(), &where);
  CountingIterator last(text.data() + text.size(), &where);
  const bool ok = nlohmann::json::sax_parse(first, last, &reader,
                                            nlohmann::json::input_format_t::json, /*strict=*/true);
  if (!ok || reader.error()) {
    return reader.error().value_or(at_position("invalid JSON", where.now, PositionForm::kPlain));
  }
  return std::nullopt;
}

// A parse fault's message without the text the parser read last (nlohmann's "; last read: '...'"
// and what follows it), for texts that may hold a secret.
std::string without_last_read(std::string message);

// "null", "boolean", "integer" (signed or unsigned), "number" (floating point), "string",
// "array" or "object"; "value" for anything else (binary values, which JSON text has none of).
std::string_view json_kind_word(nlohmann::json::value_t type);
inline std::string_view json_kind_word(const nlohmann::json& value) {
  return json_kind_word(value.type());
}

// A JSON integer (signed or unsigned) as a signed 64-bit value; none for any other value and
// for an unsigned integer beyond the signed range.
std::optional<std::int64_t> json_int64(const nlohmann::json& value);

// A parse callback (nlohmann::json::parse) that refuses outside text nested deeper than
// `max_depth` arrays and objects: from the first container opened deeper, every value is
// discarded (nothing deep is built, so nothing deep is ever copied or written out again) and
// `*exceeded` is set. The flag must outlive the parse.
//
//   bool too_deep = false;
//   auto value = nlohmann::json::parse(text, core::DepthLimit{128, &too_deep}, false);
struct DepthLimit {
  std::size_t max_depth;
  bool* exceeded;

  bool operator()(int depth, nlohmann::json::parse_event_t event, nlohmann::json&) const {
    const bool opens = event == nlohmann::json::parse_event_t::object_start ||
                       event == nlohmann::json::parse_event_t::array_start;
    if (opens && static_cast<std::size_t>(depth) >= max_depth) *exceeded = true;
    return !*exceeded;
  }
};

}  // namespace velkor::core
