#include "admin/json_body.h"

#include <fmt/format.h>

#include <utility>

namespace velkor::admin {
namespace {

using nlohmann::json;

// Builds the value without recursion; the top-level container's members are kept apart.
class BodyBuilder {
 public:
  BodyBuilder(JsonBody& out, const TextPosition& position) : out_(out), position_(position) {}

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(json::number_integer_t v) { return put(v); }
  bool number_unsigned(json::number_unsigned_t v) { return put(v); }
  bool number_float(json::number_float_t v, const std::string&) { return put(v); }
  bool string(json::string_t& v) { return put(std::move(v)); }
  bool binary(json::binary_t&) { return false; }  // JSON text has none
  bool start_object(std::size_t) { return open(json::object(), JsonBody::Kind::kObject); }
  bool start_array(std::size_t) { return open(json::array(), JsonBody::Kind::kArray); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(json::string_t& key) {
    if (depth_ == 1) {
      top_key_ = std::move(key);
    } else {
      member_ = &(*open_.back())[key];
    }
    return true;
  }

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
  bool put(json value) {
    if (depth_ == 0) {
      out_.kind = JsonBody::Kind::kScalar;
      out_.scalar = std::move(value);
    } else if (depth_ == 1) {
      out_.entries.push_back({top_key_, std::move(value), position_});
    } else if (open_.back()->is_array()) {
      open_.back()->push_back(std::move(value));
    } else {
      *member_ = std::move(value);
    }
    return true;
  }

  bool open(json container, JsonBody::Kind kind) {
    if (depth_ >= kMaxBodyDepth) {
      error_ = at_position(fmt::format("nesting deeper than {} levels", kMaxBodyDepth), position_);
      return false;
    }
    if (depth_ == 0) {
      out_.kind = kind;
    } else if (depth_ == 1) {
      // The entries grow only after this container has closed, so the pointer stays good.
      out_.entries.push_back({top_key_, std::move(container), {}});
      open_.push_back(&out_.entries.back().value);
    } else if (open_.back()->is_array()) {
      open_.back()->push_back(std::move(container));
      open_.push_back(&open_.back()->back());
    } else {
      *member_ = std::move(container);
      open_.push_back(member_);
    }
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    if (depth_ >= 1) open_.pop_back();
    if (depth_ == 1) out_.entries.back().end = position_;
    return true;
  }

  JsonBody& out_;
  const TextPosition& position_;
  std::size_t depth_ = 0;
  std::vector<json*> open_;  // containers open below the top level, innermost last
  std::string top_key_;
  json* member_ = nullptr;  // the slot of the pending key of the innermost nested object
  std::string error_;
};

}  // namespace

std::string at_position(std::string_view message, TextPosition position) {
  return fmt::format("{} at line {}, column {}", message, position.line, position.column);
}

std::expected<JsonBody, std::string> read_json_body(std::string_view text) {
  if (text.size() > kMaxBodyBytes) {
    return std::unexpected(fmt::format("request body of {} bytes is larger than the {} MiB limit",
                                       text.size(), kMaxBodyBytes / (1024 * 1024)));
  }
  JsonBody body;
  core::ReadPosition where;
  BodyBuilder builder(body, where.now);
  const bool ok = json::sax_parse(core::CountingIterator(text.data(), &where),
                                  core::CountingIterator(text.data() + text.size(), &where),
                                  &builder, json::input_format_t::json, /*strict=*/true,
                                  /*ignore_comments=*/false);
  if (!ok) return std::unexpected(builder.take_error());
  body.end = where.now;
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
      for (auto& entry : body.entries) out[entry.key] = std::move(entry.value);
      return out;
    }
  }
  return nullptr;
}

std::string_view json_kind_name(const json& value) {
  return value.is_string() ? "text" : core::json_kind_word(value);
}

}  // namespace velkor::admin
