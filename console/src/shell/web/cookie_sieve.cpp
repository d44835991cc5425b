#include "console/src/shell/web/cookie_sieve.h"

#include <openssl/crypto.h>

#include <utility>

namespace velkor::console {

namespace {

constexpr std::string_view kCookieField = "cookie:";

bool blank(char c) { return c == ' ' || c == '\t'; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

CookieSieve::CookieSieve(std::string_view name, std::string expected, Limits limits)
    : name_(name), expected_(std::move(expected)), limits_(limits) {}

std::size_t CookieSieve::take(std::string_view bytes) {
  std::size_t used = 0;
  while (used < bytes.size() && state_ == State::kMore) step(bytes[used++]);
  return used;
}

void CookieSieve::step(char c) {
  const bool line_ends = c == '\n';
  if (line_ends && !after_cr_) {
    state_ = State::kMalformed;
    return;
  }
  if (!line_ends && after_cr_ && line_ != Line::kRequestLine && line_ != Line::kOther) {
    state_ = State::kMalformed;  // a CR alone (the copied lines are left to the parser)
    return;
  }
  after_cr_ = c == '\r';
  switch (line_) {
    case Line::kRequestLine:
    case Line::kOther:
      head_ += c;
      if (line_ends) line_ = Line::kStart;
      break;
    case Line::kStart:
      if (c == '\r') break;  // held: the empty line, or a CR alone
      if (line_ends) {
        head_ += "\r\n";
        state_ = State::kDone;
      } else if (blank(c)) {
        // A field folded onto this line continues the field before it.
        if (in_cookie_field_) {
          line_ = Line::kCookie;
          ++cookie_bytes_;
          sieve(' ');
        } else {
          line_ = Line::kOther;
          head_ += c;
        }
      } else {
        line_ = Line::kName;
        name_read_.assign(1, c);
      }
      break;
    case Line::kName:
      name_read_ += c;
      break;
    case Line::kCookie:
      ++cookie_bytes_;
      if (c == '\r') {
        end_pair();
      } else if (line_ends) {
        line_ = Line::kStart;
      } else {
        sieve(c);
      }
      break;
  }
  if (line_ == Line::kName) {
    const std::size_t n = name_read_.size();
    if (lower(name_read_.back()) != kCookieField[n - 1]) {
      // Another field: what was held is copied, the line's last byte as a copied line's.
      line_ = Line::kOther;
      in_cookie_field_ = false;
      head_.append(name_read_, 0, n - 1);
      after_cr_ = false;
      step(name_read_.back());
      return;
    }
    if (n == kCookieField.size()) {
      line_ = Line::kCookie;
      in_cookie_field_ = true;
      cookie_bytes_ += n;
      pair_ = Pair::kName;
      pair_name_.clear();
    }
  }
  if (head_.size() > limits_.fields || cookie_bytes_ > limits_.cookies) {
    state_ = State::kTooLarge;
  }
}

// One byte of a Cookie field's value: "name=value" pairs split by ";", the spaces and tabs before
// each pair and after its value left out.
void CookieSieve::sieve(char c) {
  if (c == ';') {
    end_pair();
    return;
  }
  if (pair_ == Pair::kName) {
    if (c == '=') {
      ours_ = pair_name_ == name_;
      pair_ = Pair::kValue;
      value_.clear();
      blanks_ = 0;
      value_too_long_ = false;
    } else if (!(pair_name_.empty() && blank(c)) && pair_name_.size() <= name_.size()) {
      pair_name_ += c;
    }
    return;
  }
  if (!ours_) return;
  if (blank(c)) {
    ++blanks_;
  } else if (value_.size() + blanks_ + 1 > expected_.size()) {
    value_too_long_ = true;
  } else {
    value_.append(blanks_, ' ');
    blanks_ = 0;
    value_ += c;
  }
}

void CookieSieve::end_pair() {
  if (pair_ == Pair::kValue && ours_) {
    const bool matches = !expected_.empty() && !value_too_long_ &&
                         value_.size() == expected_.size() &&
                         CRYPTO_memcmp(value_.data(), expected_.data(), value_.size()) == 0;
    if (matches) {
      cookie_ = Cookie::kMatches;
    } else if (cookie_ == Cookie::kNone) {
      cookie_ = Cookie::kWrong;
    }
  }
  pair_ = Pair::kName;
  pair_name_.clear();
  ours_ = false;
}

}  // namespace velkor::console
