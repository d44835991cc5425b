#include "console/src/shell/command_arguments.h"

#include <fmt/format.h>

#include <array>

namespace velkor::console {
namespace {

using nlohmann::json;

// What the built value may take, beyond the text: twice the text, and a little for small ones.
constexpr std::size_t kMemoryPerTextByte = 2;
constexpr std::size_t kMemoryAllowance = 64 * 1024;

// Heap bytes of the built value's parts (the standard library's layout on a 64-bit system, with
// the allocator's 16-byte granules): an array element's slot counted twice for the vector's
// growth; an object member's tree node with its key; the object, array or string a value points
// to; a string's own buffer beyond the 15 bytes kept inline.
constexpr std::size_t kArraySlot = 2 * sizeof(json);
constexpr std::size_t kMemberNode = 96;
constexpr std::size_t kObjectCost = 64;
constexpr std::size_t kArrayCost = 32;
constexpr std::size_t kStringCost = 48;

constexpr std::size_t text_cost(std::size_t length) { return length > 15 ? length + 24 : 0; }

// Walks the text without building it, adding up what building it would take; stops at the
// first fault.
class Estimate {
 public:
  enum class Fault { kNone, kSyntax, kNotObject, kTooDeep, kTooLarge };

  explicit Estimate(std::size_t allowed) : allowed_(allowed) {}

  bool null() { return value(0); }
  bool boolean(bool) { return value(0); }
  bool number_integer(json::number_integer_t) { return value(0); }
  bool number_unsigned(json::number_unsigned_t) { return value(0); }
  bool number_float(json::number_float_t, const json::string_t&) { return value(0); }
  bool string(json::string_t& s) { return value(kStringCost + text_cost(s.size())); }
  bool binary(json::binary_t&) { return fail(Fault::kSyntax); }  // JSON text has none
  bool start_object(std::size_t) { return open(kObjectCost, false); }
  bool start_array(std::size_t) { return open(kArrayCost, true); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(json::string_t& k) { return add(kMemberNode + text_cost(k.size())); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return fail(Fault::kSyntax);
  }

  Fault fault() const { return fault_; }

 private:
  bool value(std::size_t own) {
    if (depth_ == 0) return fail(Fault::kNotObject);
    return add(own + (in_array_ ? kArraySlot : 0));
  }
  bool open(std::size_t own, bool array) {
    if (depth_ == 0 && array) return fail(Fault::kNotObject);
    if (depth_ >= kMaxCommandArgumentsDepth) return fail(Fault::kTooDeep);
    if (depth_ > 0 && !value(own)) return false;
    // Whether the enclosing container is an array, one bit a level.
    arrays_[depth_] = array;
    in_array_ = array;
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    in_array_ = depth_ > 0 && arrays_[depth_ - 1];
    return true;
  }
  bool add(std::size_t bytes) {
    used_ += bytes;
    return used_ <= allowed_ || fail(Fault::kTooLarge);
  }
  bool fail(Fault fault) {
    if (fault_ == Fault::kNone) fault_ = fault;
    return false;
  }

  const std::size_t allowed_;
  std::size_t used_ = 0;
  std::size_t depth_ = 0;
  bool in_array_ = false;
  std::array<bool, kMaxCommandArgumentsDepth> arrays_{};
  Fault fault_ = Fault::kNone;
};

}  // namespace

std::expected<json, std::string> read_command_arguments(std::string_view text) {
  Estimate estimate(kMemoryPerTextByte * text.size() + kMemoryAllowance);
  const bool fits = json::sax_parse(text, &estimate, json::input_format_t::json, /*strict=*/true,
                                    /*ignore_comments=*/false);
  switch (estimate.fault()) {
    case Estimate::Fault::kTooDeep:
      return std::unexpected(fmt::format("命令参数嵌套超过 {} 层", kMaxCommandArgumentsDepth));
    case Estimate::Fault::kTooLarge:
      return std::unexpected(std::string("命令参数过于庞大"));
    case Estimate::Fault::kSyntax:
    case Estimate::Fault::kNotObject:
      return std::unexpected(std::string("命令参数必须是 JSON 对象"));
    case Estimate::Fault::kNone:
      break;
  }
  json value = fits ? json::parse(text, nullptr, false) : json();
  if (!value.is_object()) return std::unexpected(std::string("命令参数必须是 JSON 对象"));
  return value;
}

}  // namespace velkor::console
