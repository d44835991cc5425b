/*
 * Builds an nlohmann::json tree from text through a SAX handler that refuses a repeated key in an
 * object and nesting past a bound. As it builds, it records where the root and each value up to
 * kRecordedDepth below it end. core::read_strict drives StrictBuilder, which reads its positions
 * from the same ReadPosition given to read_strict, and the builder fills the StrictJson it holds
 * by reference. StrictJson::end_of later walks the recorded ValueEnd tree by JSON pointer.
 * unescape_pointer_token and pointer_token are the two directions of pointer escaping.
 */
#include "manifest/manifest_json.h"

#include <charconv>
#include <optional>
#include <vector>

namespace velkor::manifest {
namespace {

using nlohmann::json;

using core::CountingIterator;
using core::ReadPosition;

// The key named by a JSON pointer token ("~1" is "/", "~0" is "~").
std::string unescape_pointer_token(std::string_view token) {
  // A "~" not followed by 0 or 1 is kept as it is, so "b~1c" gives "b/c" while "a~2" stays "a~2".
  std::string key;
  for (std::size_t i = 0; i < token.size(); ++i) {
    if (token[i] == '~' && i + 1 < token.size() && (token[i + 1] == '0' || token[i + 1] == '1')) {
      key += token[i + 1] == '0' ? '~' : '/';
      ++i;
    } else {
      key += token[i];
    }
  }
  return key;
}

// Keeps one Frame per open container, innermost last, so each event lands in stack_.back().
class StrictBuilder final : public nlohmann::json_sax<json> {
 public:
  StrictBuilder(StrictJson& out, const ReadPosition& where, std::size_t max_depth)
      : out_(out), where_(where), max_depth_(max_depth) {}

  const std::optional<std::string>& error() const { return error_; }

  bool null() override { return value(json(nullptr)); }
  bool boolean(bool v) override { return value(json(v)); }
  bool number_integer(number_integer_t v) override { return number(json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return number(json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return number(json(v)); }
  bool string(string_t& v) override { return value(json(std::move(v))); }
  bool binary(binary_t& v) override { return value(json::binary(std::move(v))); }

  bool start_object(std::size_t) override { return open(json::object()); }
  bool start_array(std::size_t) override { return open(json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  // The repeat is caught when the key arrives, before its value is read. object[k] creates the
  // member as null so that place() can fill it through slot. The json object type's default is
  // std::map, so slot stays valid while later members are inserted.
  bool key(string_t& k) override {
    json& object = *stack_.back().node;
    if (object.contains(k)) return fail("duplicate field `" + k + "`");
    stack_.back().key = k;
    stack_.back().slot = &object[k];
    return true;
  }

  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    // Keeps the first message already stored; returning false stops the parse.
    if (!error_) error_ = ex.what();
    return false;
  }

 private:
  struct Frame {
    json* node;
    ValueEnd* end;         // where this container's end goes; null below the recorded depth
    std::string key;       // current member key (objects)
    json* slot = nullptr;  // where the current member's value goes (objects)
  };

  bool fail(std::string message) {
    // The message gets the position the reader has reached, such as the closing quote of a
    // repeated key.
    error_ = at_position(message, where_.now);
    return false;
  }

  // Places `v` as the next child and returns it with the record of its end (null when the
  // value lies below the recorded depth). Only keys are copied, so memory stays linear in the
  // text however long the keys and however many the values.
  std::pair<json*, ValueEnd*> place(json v) {
    // The root goes straight into out_.value, and its record is out_.ends itself.
    if (stack_.empty()) {
      out_.value = std::move(v);
      return {&out_.value, &out_.ends};
    }
    Frame& top = stack_.back();
    ValueEnd* end = nullptr;
    // stack_.size() is the depth of the value being placed, with the root at 0. So values of
    // depths 1 through kRecordedDepth get records, and a child of an unrecorded container never
    // gets one.
    if (top.end != nullptr && stack_.size() <= kRecordedDepth) {
      // The parent is the innermost open container, so none of the records that open frames
      // point at can move while this one grows.
      end = &top.end->children.emplace_back();
      if (!top.node->is_array()) end->key = top.key;
    }
    if (top.node->is_array()) {
      top.node->push_back(std::move(v));
      return {&top.node->back(), end};
    }
    *top.slot = std::move(v);
    return {top.slot, end};
  }

  bool value(json v, bool is_number = false) {
    ValueEnd* end = place(std::move(v)).second;
    // Other values end where the reader stands, as at a string's closing quote. For a number, its
    // last digit is used instead: in "[1," the 1 ends at its own column, not at the comma.
    if (end != nullptr) end->end = is_number ? where_.before_last : where_.now;
    return true;
  }
  bool number(json v) { return value(std::move(v), /*is_number=*/true); }

  bool open(json container) {
    // With max_depth 128, the 128th open container is still accepted; the 129th is refused.
    if (stack_.size() >= max_depth_) return fail("recursion limit exceeded");
    const bool is_array = container.is_array();
    auto [node, end] = place(std::move(container));
    if (end != nullptr) end->is_array = is_array;
    // node stays valid while this frame is open: its parent only grows again after this container
    // is closed.
    stack_.push_back(Frame{node, end, {}, nullptr});
    return true;
  }

  bool close() {
    // A container ends at its closing bracket.
    if (ValueEnd* end = stack_.back().end) end->end = where_.now;
    stack_.pop_back();
    return true;
  }

  StrictJson& out_;
  const ReadPosition& where_;
  std::size_t max_depth_;
  std::vector<Frame> stack_;
  std::optional<std::string> error_;
};

}  // namespace

TextPosition StrictJson::end_of(std::string_view pointer) const {
  const ValueEnd* at = &ends;
  while (!pointer.empty()) {
    // A pointer that does not start with "/", such as "a", falls back to the end of the whole
    // text.
    if (pointer.front() != '/') return ends.end;
    pointer.remove_prefix(1);
    const std::size_t slash = pointer.find('/');
    const std::string_view raw = pointer.substr(0, slash);
    pointer = slash == std::string_view::npos ? std::string_view() : pointer.substr(slash);
    const ValueEnd* next = nullptr;
    if (at->is_array) {
      std::size_t index = 0;
      // Only a token made entirely of digits and within range selects an element, so "/a/x" or
      // "/a/2" on a two-element array falls back.
      auto [stop, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), index);
      if (ec == std::errc() && stop == raw.data() + raw.size() && index < at->children.size()) {
        next = &at->children[index];
      }
    } else {
      // The token is unescaped before it is compared, so "b~1c" matches the key "b/c". Keys in one
      // object are unique, so the first match is the only one.
      const std::string key = unescape_pointer_token(raw);
      for (const auto& child : at->children) {
        if (child.key == key) {
          next = &child;
          break;
        }
      }
    }
    // An unmatched step gives the root's end, not the end of the nearest recorded ancestor.
    if (next == nullptr) return ends.end;
    at = next;
  }
  return at->end;
}

std::expected<StrictJson, std::string> parse_strict_json(std::string_view text,
                                                         std::size_t max_depth) {
  StrictJson out;
  ReadPosition where;
  // builder holds out and where by reference, so both must outlive read_strict.
  StrictBuilder builder(out, where, max_depth);
  if (auto fault = core::read_strict(text, builder, where))
    return std::unexpected(std::move(*fault));
  return out;
}

std::string pointer_token(std::string_view key) {
  std::string token;
  // Each character is escaped on its own, so "t~" gives "t~0" and "b/c" gives "b~1c", which
  // unescape_pointer_token turns back.
  for (char c : key) {
    if (c == '~') {
      token += "~0";
    } else if (c == '/') {
      token += "~1";
    } else {
      token += c;
    }
  }
  return token;
}

}  // namespace velkor::manifest
