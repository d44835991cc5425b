// The web shell's reading of a request header with its Cookie fields taken out on the way
// (CookieSieve), against a reading of the whole header at once: the same verdict after the same
// number of bytes, the same header without its Cookie fields, and the same answer about the
// shell's own cookie. The sieve is handed each input whole, a byte at a time, and in two pieces
// split at a point the input picks; with the shell's limits, and with limits the input picks
// within its own size, so that the limits are met inside inputs of every size.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "console/src/shell/web/cookie_sieve.h"
#include "testing/fuzz/fuzz_support.h"

namespace {

using velkor::console::CookieSieve;
using State = CookieSieve::State;
using Cookie = CookieSieve::Cookie;
namespace fuzz = velkor::fuzz;

// The shell's limits (web_shell_serve.cpp) and its cookie's name for port 8080.
constexpr CookieSieve::Limits kShellLimits{.fields = 16 * 1024, .cookies = 1024 * 1024};
constexpr std::string_view kName = "velkor_shell_8080";
// Values to match: one of the length the shell makes, a short one, and none.
const std::string kValues[] = {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
                               "ab", ""};

fuzz::Reach read_to_end("a header read to its end within the shell's limits");
fuzz::Reach matched("the shell's own cookie found with its value");
fuzz::Reach wrong("the shell's own cookie found with another value");

struct Reading {
  State state = State::kMore;
  std::size_t used = 0;           // bytes taken
  std::string head;               // once kDone
  Cookie cookie = Cookie::kNone;  // once kDone
};

bool blank(char c) { return c == ' ' || c == '\t'; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The answer about the cookie `name` given the texts of the Cookie lines (each without its
// field name and its CR LF). Each text is "name=value" pairs split by ";"; blanks before a pair
// and after its value are no part of it; a piece without "=" is no cookie.
Cookie own_cookie(const std::vector<std::string_view>& texts, const std::string& expected) {
  Cookie cookie = Cookie::kNone;
  for (std::string_view text : texts) {
    while (!text.empty()) {
      const auto semicolon = text.find(';');
      std::string_view pair = text.substr(0, semicolon);
      text.remove_prefix(semicolon == std::string_view::npos ? text.size() : semicolon + 1);
      while (!pair.empty() && blank(pair.front())) pair.remove_prefix(1);
      const auto equals = pair.find('=');
      if (equals == std::string_view::npos || pair.substr(0, equals) != kName) continue;
      std::string_view value = pair.substr(equals + 1);
      while (!value.empty() && blank(value.back())) value.remove_suffix(1);
      if (!expected.empty() && value == expected) {
        cookie = Cookie::kMatches;
      } else if (cookie == Cookie::kNone) {
        cookie = Cookie::kWrong;
      }
    }
  }
  return cookie;
}

// The header read whole, a line at a time. Its first line is the request line; a line of only
// CR LF ends it; a line beginning with a blank continues the field before it; a field whose
// name is "Cookie" in any case is a Cookie field, which is left out of the head. Every line
// ends with CR LF, a CR within a Cookie field or at the start of a line is followed by LF. The
// fields' bytes and the Cookie fields' bytes are held to their limits as they come, except that
// a line's first bytes are counted once it is known which of the two the line is: at its 7th
// byte for a Cookie field, at the first byte that differs from "cookie:" for another field, at
// the byte after a CR that begins a line (the end's LF, which counts 2 bytes).
Reading read_whole(std::string_view input, const std::string& expected,
                   CookieSieve::Limits limits) {
  constexpr std::string_view kCookieField = "cookie:";
  Reading reading;
  std::string head;
  std::size_t field_bytes = 0;
  std::size_t cookie_bytes = 0;
  bool in_cookie_field = false;
  std::vector<std::string_view> cookie_texts;
  std::size_t start = 0;
  for (std::size_t index = 0; start < input.size(); ++index) {
    const auto lf = input.find('\n', start);
    const bool whole = lf != std::string_view::npos;
    const std::string_view line = input.substr(start, whole ? lf + 1 - start : lf);
    const bool end = index > 0 && line.starts_with("\r\n");
    bool cookie_line = false;
    std::size_t uncounted = 0;  // the line's first bytes, counted only with the next one
    if (index > 0 && line.front() == '\r') {
      uncounted = 1;  // the end, or a line refused at its second byte
    } else if (index > 0 && blank(line.front())) {
      cookie_line = in_cookie_field;
    } else if (index > 0) {
      std::size_t same = 0;
      while (same < line.size() && same < kCookieField.size() &&
             lower(line[same]) == kCookieField[same]) {
        ++same;
      }
      cookie_line = same == kCookieField.size();
      uncounted = cookie_line ? kCookieField.size() - 1 : same;
      in_cookie_field = cookie_line;
    }

    // The first byte refused as malformed, and the first byte past a limit.
    std::size_t malformed = std::string_view::npos;
    if (whole && (line.size() < 2 || line[line.size() - 2] != '\r')) malformed = line.size() - 1;
    if (index > 0 && line.size() > 1 && line[0] == '\r' && line[1] != '\n') malformed = 1;
    if (cookie_line) {
      for (std::size_t i = 0; i + 1 < line.size() && i + 1 < malformed; ++i) {
        if (line[i] == '\r' && line[i + 1] != '\n') malformed = i + 1;
      }
    }
    const std::size_t counted = cookie_line ? cookie_bytes : field_bytes;
    const std::size_t limit = cookie_line ? limits.cookies : limits.fields;
    // The fewest bytes of the line that take the count past the limit.
    const std::size_t over = std::max(uncounted + 1, limit - counted + 1);
    const std::size_t too_large = over <= line.size() ? over - 1 : std::string_view::npos;
    if (malformed != std::string_view::npos && malformed <= too_large) {
      reading.state = State::kMalformed;
      reading.used = start + malformed + 1;
      return reading;
    }
    if (too_large != std::string_view::npos) {
      reading.state = State::kTooLarge;
      reading.used = start + too_large + 1;
      return reading;
    }
    if (!whole) break;
    start += line.size();
    if (end) {
      reading.state = State::kDone;
      reading.head = std::move(head) + "\r\n";
      reading.cookie = own_cookie(cookie_texts, expected);
      reading.used = start;
      return reading;
    }
    if (cookie_line) {
      cookie_bytes += line.size();
      const bool folded = blank(line.front());
      cookie_texts.push_back(line.substr(folded ? 0 : kCookieField.size()));
      cookie_texts.back().remove_suffix(2);
    } else {
      field_bytes += line.size();
      head += line;
    }
  }
  reading.used = input.size();
  return reading;
}

// `input` handed to a sieve in pieces, the one at `at` being piece(at) bytes long, as long as
// it takes them whole.
template <typename Piece>
Reading sieve(std::string_view input, const std::string& expected, CookieSieve::Limits limits,
              Piece piece) {
  CookieSieve sieve(kName, expected, limits);
  Reading reading;
  while (reading.used < input.size() && sieve.state() == State::kMore) {
    const auto bytes = input.substr(reading.used, piece(reading.used));
    const std::size_t taken = sieve.take(bytes);
    reading.used += taken;
    if (taken < bytes.size()) {
      if (sieve.state() == State::kMore) fuzz::fail("the sieve left bytes while wanting more");
      break;
    }
  }
  reading.state = sieve.state();
  if (reading.state == State::kDone) {
    reading.head = sieve.head();
    reading.cookie = sieve.cookie();
  }
  return reading;
}

const char* state_name(State state) {
  switch (state) {
    case State::kMore:
      return "more";
    case State::kDone:
      return "done";
    case State::kTooLarge:
      return "too large";
    case State::kMalformed:
      return "malformed";
  }
  return "?";
}

void compare(const char* how, const Reading& seen, const Reading& whole) {
  if (seen.state == whole.state && seen.used == whole.used && seen.head == whole.head &&
      seen.cookie == whole.cookie) {
    return;
  }
  std::fprintf(stderr,
               "fed %s: %s after %zu bytes, head of %zu bytes, cookie %d; read whole: %s after "
               "%zu bytes, head of %zu bytes, cookie %d\n",
               how, state_name(seen.state), seen.used, seen.head.size(),
               static_cast<int>(seen.cookie), state_name(whole.state), whole.used,
               whole.head.size(), static_cast<int>(whole.cookie));
  fuzz::fail("the sieve and the whole header's reading differ");
}

// Answers the whole header's reading, once the sieve fed each way gave the same.
Reading check(std::string_view input, const std::string& expected, CookieSieve::Limits limits,
              std::size_t split) {
  Reading whole = read_whole(input, expected, limits);
  compare("whole", sieve(input, expected, limits, [&](std::size_t) { return input.size(); }),
          whole);
  compare("a byte at a time", sieve(input, expected, limits, [](std::size_t) { return 1; }), whole);
  compare("split in two",
          sieve(input, expected, limits,
                [&](std::size_t at) { return at < split ? split - at : input.size(); }),
          whole);
  return whole;
}

}  // namespace

// A header at both of the shell's limits, and a byte past each.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  return fuzz::use_input_cap(argc, argv, kShellLimits.fields + kShellLimits.cookies + 2);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::as_text(data, size);
  // FNV-1a of the input picks the split, the value to match and the tight limits.
  std::uint64_t hash = 14695981039346656037u;
  for (const std::uint8_t byte : std::basic_string_view<std::uint8_t>(data, size)) {
    hash = (hash ^ byte) * 1099511628211u;
  }
  const std::size_t split = hash % (size + 1);
  const std::string& expected = kValues[(hash >> 8) % std::size(kValues)];

  const Reading shell = check(input, expected, kShellLimits, split);
  if (shell.state == State::kDone) {
    read_to_end();
    if (shell.cookie == Cookie::kMatches) matched();
    if (shell.cookie == Cookie::kWrong) wrong();
  }
  check(input, expected,
        {.fields = (hash >> 21) % (size + 1), .cookies = (hash >> 42) % (size + 1)}, split);
  return 0;
}
