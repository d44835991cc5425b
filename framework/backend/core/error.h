// A failure that crosses a module boundary: its kind, for callers that decide something from it,
// and its text, for people. The text is the one shown to the operator or an app, byte for byte;
// nothing here ever changes or adds to it.
//
//   if (!found) return std::unexpected(core::Error::not_found(fmt::format("工具未注册: {}", n)));
//   ...
//   if (result.error().is(core::ErrorKind::kNotFound)) ...
//
// A failure that every caller only passes on or shows may stay a plain text; this type is for
// the boundaries whose callers branch on what went wrong.
#pragma once

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <string>
#include <utility>

namespace velkor::core {

// A handful of kinds, chosen from what callers do differently; anything else is kFailed.
enum class ErrorKind : std::uint8_t {
  kFailed,    // a fault on the way: input or output, a crash, a reply that cannot be read
  kNotFound,  // what was asked for does not exist, or no longer does
  kRefused,   // not allowed as asked: the same request fails again
  kBusy,      // held by something else right now: the same request may succeed later
};

class Error {
 public:
  Error(ErrorKind kind, std::string text) : text_(std::move(text)), kind_(kind) {}

  static Error failed(std::string text) { return {ErrorKind::kFailed, std::move(text)}; }
  static Error not_found(std::string text) { return {ErrorKind::kNotFound, std::move(text)}; }
  static Error refused(std::string text) { return {ErrorKind::kRefused, std::move(text)}; }
  static Error busy(std::string text) { return {ErrorKind::kBusy, std::move(text)}; }

  ErrorKind kind() const { return kind_; }
  bool is(ErrorKind kind) const { return kind_ == kind; }

  // The text as it was given.
  const std::string& text() const& { return text_; }
  std::string text() && { return std::move(text_); }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string text_;
  ErrorKind kind_;
};

// "failed", "not_found", "refused", "busy"; an error as "<kind>: <text>". For test failures and
// debugging: replies and log lines carry text() alone.
std::ostream& operator<<(std::ostream& out, ErrorKind kind);
std::ostream& operator<<(std::ostream& out, const Error& error);

template <class T>
using Result = std::expected<T, Error>;

}  // namespace velkor::core
