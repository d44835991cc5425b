// A request's header read as it arrives with its Cookie fields taken out on the way: of the
// cookies only the answer to "did one of this name carry this value" is kept. A browser sends
// every cookie it holds for 127.0.0.1 to every port of it, and any server on any port may set
// them (up to about 180 of 4 KiB each): so they cost the console neither memory nor a refusal,
// and only its own cookie is read from them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velkor::console {

class CookieSieve {
 public:
  struct Limits {
    std::size_t fields;   // bytes of the header without its Cookie fields
    std::size_t cookies;  // bytes of its Cookie fields
  };

  // Keeps whether a cookie named `name` carried `expected` (compared in constant time; an empty
  // `expected` is carried by none).
  CookieSieve(std::string_view name, std::string expected, Limits limits);

  enum class State {
    kMore,       // the header has not ended yet
    kDone,       // head() holds it
    kTooLarge,   // beyond a limit
    kMalformed,  // a line not ended by CR LF
  };
  // Takes the next bytes of the connection while state() is kMore: answers how many of them
  // belong to the header (all of them unless it ended within them).
  std::size_t take(std::string_view bytes);
  State state() const { return state_; }

  // The header without its Cookie fields (a Cookie field folded over several lines included),
  // up to its empty line: complete once state() is kDone.
  const std::string& head() const { return head_; }

  enum class Cookie {
    kNone,     // no cookie of the name
    kWrong,    // one or more, none with the value
    kMatches,  // one with the value
  };
  Cookie cookie() const { return cookie_; }

 private:
  // Where the current line is.
  enum class Line {
    kRequestLine,  // copied
    kStart,        // a field line of which nothing was read yet
    kName,         // the start of a field name that may be "Cookie:", held in name_read_
    kOther,        // another field, copied
    kCookie,       // the value of a Cookie field, sieved
  };
  // Where the current cookie ("name=value") is.
  enum class Pair { kName, kValue };

  void step(char c);
  void sieve(char c);
  void end_pair();

  const std::string name_;
  const std::string expected_;
  const Limits limits_;
  State state_ = State::kMore;
  Cookie cookie_ = Cookie::kNone;
  std::string head_;
  std::size_t cookie_bytes_ = 0;
  Line line_ = Line::kRequestLine;
  bool after_cr_ = false;
  bool in_cookie_field_ = false;  // the last field line was a Cookie field's
  std::string name_read_;
  Pair pair_ = Pair::kName;
  std::string pair_name_;   // up to one byte more than name_
  bool ours_ = false;       // pair_name_ is name_
  std::string value_;       // up to expected_'s size, spaces and tabs after its end held back
  std::size_t blanks_ = 0;  // spaces and tabs held back
  bool value_too_long_ = false;
};

}  // namespace velkor::console
