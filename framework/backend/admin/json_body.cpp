/*
 * Turns a JSON request body into the top-level members a caller asks to keep, streaming it through
 * nlohmann's SAX parser instead of building the whole document first. read_json_members rejects
 * oversized text, then feeds a position-counting iterator to MemberReader. For each top-level key
 * or array element, MemberReader asks the KeepRule whether to keep nothing, a scalar, the full
 * value or a list of strings, and records where each kept member ends. read_json_body keeps every
 * value and repackages the result as a JsonBody, and body_value reassembles that into one json
 * value. Errors come back as text carrying the read position.
 */
#include "admin/json_body.h"

#include <fmt/format.h>

#include <optional>
#include <utility>

namespace velkor::admin {
namespace {

using nlohmann::json;
using DomBuilder = nlohmann::detail::json_sax_dom_parser<json>;

// Reads the whole text without recursion, keeping of the top level what the rule asks for.
// Depth counts the containers open around the reader: 1 inside the top-level array or object, 2
// inside a top-level member's own array or object.
class MemberReader {
 public:
  // position is a reference into the caller's ReadPosition, so each event sees the counting
  // iterator's current spot rather than a fixed copy.
  MemberReader(BodyMembers& out, const KeepRule& keep, const TextPosition& position)
      : out_(out), keep_(keep), position_(position) {}

  bool null() { return scalar(json(nullptr)); }
  bool boolean(bool v) { return scalar(json(v)); }
  bool number_integer(json::number_integer_t v) { return scalar(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return scalar(json(v)); }
  bool number_float(json::number_float_t v, const std::string&) { return scalar(json(v)); }
  // Inside a kTexts member's array, strings are collected until a non-string element is seen;
  // later strings are dropped because close clears the list anyway.
  bool string(json::string_t& v) {
    if (depth_ == 2 && texts_) {
      if (member_.bad_element_kind.empty()) member_.texts.push_back(std::move(v));
      return true;
    }
    // Deeper strings belong to a member's container: they go to the DOM builder when the member is
    // kept whole, and are skipped otherwise.
    if (depth_ >= 2) return !building_ || building_->string(v);
    return scalar(json(std::move(v)));
  }
  bool binary(json::binary_t&) { return false; }  // JSON text has none

  bool start_object(std::size_t) { return open(json::value_t::object); }
  bool start_array(std::size_t) { return open(json::value_t::array); }
  bool end_object() { return close(/*is_array=*/false); }
  bool end_array() { return close(/*is_array=*/true); }

  // Only depth-1 keys start members, and deeper keys matter only to a member being built.
  bool key(json::string_t& key) {
    if (depth_ == 1) {
      begin_member(key);
    } else if (building_) {
      return building_->key(key);
    }
    return true;
  }

  // Keeps the library message's text after "column N: " and prefixes it with the reader's own
  // position through at_position; if that part is not found, the whole message is used.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    // "[json.exception.parse_error.101] parse error at line 1, column 2: <what>".
    std::string_view what = ex.what();
    const auto column = what.find("column ");
    const auto colon = column == std::string_view::npos ? column : what.find(": ", column);
    error_ = colon == std::string_view::npos ? at_position(what, position_)
                                             : at_position(what.substr(colon + 2), position_);
    return false;
  }

  std::string take_error() { return std::move(error_); }

 private:
  // A top-level member (its key read) or element (its value starting) begins.
  void begin_member(std::optional<std::string_view> key) {
    // Every top-level member or element takes the next index from out_.count, whether kept or not,
    // so the three elements of [1,[2],3] get consecutive indexes and a rule can select by
    // position.
    member_ = BodyMember{};
    member_.index = out_.count++;
    member_.keep = keep_(key, member_.index);
    if (member_.keep != Keep::kNothing && key) member_.key = *key;
  }

  void end_member() {
    // end is the reader position once the member's last token has been consumed.
    member_.end = position_;
    if (member_.keep != Keep::kNothing) out_.kept.push_back(std::move(member_));
    member_ = BodyMember{};
  }

  bool scalar(json value) {
    if (depth_ == 0) {
      out_.kind = BodyMembers::Kind::kScalar;
      out_.scalar = std::move(value);
      return true;
    }
    if (depth_ == 2 && texts_) {
      // A non-string element marks the kTexts list bad, and only the first offending kind is
      // recorded.
      if (member_.bad_element_kind.empty()) member_.bad_element_kind = json_kind_name(value);
      return true;
    }
    if (depth_ >= 2) {
      return !building_ || forward_scalar(std::move(value));
    }
    // Array elements have no key event, so a depth-1 scalar in an array starts its own member; in
    // either case the scalar is the whole member and ends at once.
    if (out_.kind == BodyMembers::Kind::kArray) begin_member(std::nullopt);
    member_.kind = json_kind_name(value);
    if (member_.keep == Keep::kScalar || member_.keep == Keep::kValue) {
      member_.value = std::move(value);
    }
    end_member();
    return true;
  }

  // Replays a scalar event to the DOM builder; strings never arrive here because string() forwards
  // them itself.
  bool forward_scalar(json value) {
    switch (value.type()) {
      case json::value_t::null:
        return building_->null();
      case json::value_t::boolean:
        return building_->boolean(value.get<bool>());
      case json::value_t::number_integer:
        return building_->number_integer(value.get<json::number_integer_t>());
      case json::value_t::number_unsigned:
        return building_->number_unsigned(value.get<json::number_unsigned_t>());
      case json::value_t::number_float:
        return building_->number_float(value.get<json::number_float_t>(), {});
      default:
        return false;
    }
  }

  bool open(json::value_t type) {
    // Refuses to open a container when kMaxBodyDepth are already open, counting the outermost
    // container as one level.
    if (depth_ >= kMaxBodyDepth) {
      error_ = at_position(fmt::format("nesting deeper than {} levels", kMaxBodyDepth), position_);
      return false;
    }
    const bool is_array = type == json::value_t::array;
    if (depth_ == 0) {
      out_.kind = is_array ? BodyMembers::Kind::kArray : BodyMembers::Kind::kObject;
    } else if (depth_ == 1) {
      if (out_.kind == BodyMembers::Kind::kArray) begin_member(std::nullopt);
      member_.kind = is_array ? "array" : "object";
      if (member_.keep == Keep::kValue) {
        // The builder writes straight into member_.value and is given this container's own start
        // event below, after depth_ is raised.
        building_.emplace(member_.value, /*allow_exceptions=*/false);
      } else if (member_.keep == Keep::kTexts && is_array) {
        texts_ = true;
      }
    } else if (depth_ == 2 && texts_ && member_.bad_element_kind.empty()) {
      member_.bad_element_kind = is_array ? "array" : "object";
    }
    ++depth_;
    // The element count is not known when a container opens, so the largest size_t is passed as
    // the size hint.
    constexpr auto kUnknownSize = static_cast<std::size_t>(-1);
    if (building_) {
      return is_array ? building_->start_array(kUnknownSize)
                      : building_->start_object(kUnknownSize);
    }
    return true;
  }

  bool close(bool is_array) {
    --depth_;
    // The builder receives the end event before it is reset, so the member's value is complete
    // when end_member moves it.
    if (building_ && !(is_array ? building_->end_array() : building_->end_object())) return false;
    if (depth_ == 1) {  // a top-level member's own array or object ends
      building_.reset();
      texts_ = false;
      // A kTexts member keeps its strings only if every element of its array was a string.
      if (!member_.bad_element_kind.empty()) member_.texts.clear();
      end_member();
    }
    return true;
  }

  BodyMembers& out_;
  const KeepRule& keep_;
  const TextPosition& position_;
  std::size_t depth_ = 0;
  BodyMember member_;
  std::optional<DomBuilder> building_;  // the kept member's value, while it is a container
  bool texts_ = false;                  // the kTexts member's array is open
  std::string error_;
};

}  // namespace

std::expected<BodyMembers, std::string> read_json_members(std::string_view text,
                                                          const KeepRule& keep) {
  // The size is checked before any parsing; the message rounds the limit down to whole MiB.
  if (text.size() > kMaxBodyBytes) {
    return std::unexpected(fmt::format("request body of {} bytes is larger than the {} MiB limit",
                                       text.size(), kMaxBodyBytes / (1024 * 1024)));
  }
  BodyMembers body;
  core::ReadPosition where;
  MemberReader reader(body, keep, where.now);
  // Strict parsing rejects text after the value, and comments are parse errors.
  const bool ok = json::sax_parse(core::CountingIterator(text.data(), &where),
                                  core::CountingIterator(text.data() + text.size(), &where),
                                  &reader, json::input_format_t::json, /*strict=*/true,
                                  /*ignore_comments=*/false);
  // On failure, the returned text is whatever open or parse_error stored.
  if (!ok) return std::unexpected(reader.take_error());
  body.end = where.now;
  return body;
}

std::expected<JsonBody, std::string> read_json_body(std::string_view text) {
  auto members = read_json_members(
      text, [](std::optional<std::string_view>, std::size_t) { return Keep::kValue; });
  if (!members) return std::unexpected(std::move(members.error()));
  JsonBody body;
  switch (members->kind) {
    case BodyMembers::Kind::kObject:
      body.kind = JsonBody::Kind::kObject;
      break;
    case BodyMembers::Kind::kArray:
      body.kind = JsonBody::Kind::kArray;
      break;
    case BodyMembers::Kind::kScalar:
      body.kind = JsonBody::Kind::kScalar;
      break;
  }
  body.entries.reserve(members->kept.size());
  for (auto& member : members->kept) {
    // Only the key, value and end position carry over; the member's kind and index are dropped.
    body.entries.push_back({std::move(member.key), std::move(member.value), member.end});
  }
  body.scalar = std::move(members->scalar);
  body.end = members->end;
  return body;
}

json body_value(JsonBody body) {
  switch (body.kind) {
    case JsonBody::Kind::kScalar:
      return std::move(body.scalar);
    case JsonBody::Kind::kArray: {
      json out = json::array();
      for (auto& entry : body.entries) out.push_back(std::move(entry.value));
      return out;
    }
    case JsonBody::Kind::kObject: {
      json out = json::object();
      // A repeated key keeps its last value, since each assignment overwrites the earlier one.
      for (auto& entry : body.entries) out[entry.key] = std::move(entry.value);
      return out;
    }
  }
  // Reached only if kind holds a value outside the three enumerators.
  return nullptr;
}

std::string_view json_kind_name(const json& value) {
  // Strings are named "text" rather than by core::json_kind_word, the same name used for them in
  // member kinds and bad_element_kind.
  return value.is_string() ? "text" : core::json_kind_word(value);
}

}  // namespace velkor::admin
