// The request header as the console web shell reads it: every field but Cookie passed on within
// its limit, and of the cookies only whether the shell's own carried the right value.
#include "console/src/shell/web/cookie_sieve.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velkor::console {
namespace {

// The cases below use names that differ from this one only in their port digits, to show that the
// name is compared whole.
constexpr std::string_view kName = "velkor_shell_8080";
// 64 characters, the length random_hex_secret returns.
const std::string kValue =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";  // as long as one made
// 800 KiB is 819,200 bytes, so 180 cookies of about 4,000 bytes (about 720,000) fit and 210 (about
// 840,000) do not. A 1,024-byte filler field alone exceeds the fields limit.
constexpr CookieSieve::Limits kLimits{.fields = 1024, .cookies = 800 * 1024};

struct Sieved {
  CookieSieve::State state;
  CookieSieve::Cookie cookie;
  std::string head;
  std::size_t used;
};

// `request` given to a sieve in pieces of `piece` bytes, as long as it takes them.
Sieved sieve(std::string_view request, std::size_t piece, const std::string& expected = kValue) {
  CookieSieve sieve(kName, expected, kLimits);
  std::size_t used = 0;
  // Reads the way a server would: it stops as soon as the state leaves kMore.
  while (used < request.size() && sieve.state() == CookieSieve::State::kMore) {
    const auto bytes = request.substr(used, piece);
    const std::size_t taken = sieve.take(bytes);
    used += taken;
    // Fewer bytes taken than given means the header ended inside this piece; the rest belongs to
    // the body, so `used` counts header bytes only.
    if (taken < bytes.size()) break;
  }
  return {sieve.state(), sieve.cookie(), sieve.head(), used};
}

std::string own(std::string_view value) { return std::string(kName) + "=" + std::string(value); }

// Many cookies of another server, of 4,000 bytes each.
std::string others(int count) {
  std::string cookies;
  for (int i = 0; i < count; ++i) {
    // "other", the index, "=", 3,990 bytes and "; " come to about 4,000 bytes a cookie.
    cookies += "other" + std::to_string(i) + "=" + std::string(3990, 'x') + "; ";
  }
  return cookies;
}

TEST(CookieSieve, KeepsTheOtherFieldsAndWhetherItsOwnCookieCarriedTheValue) {
  using State = CookieSieve::State;
  using Cookie = CookieSieve::Cookie;
  // Every case is built from start and end; kept is what head() must be once all Cookie fields are
  // taken out.
  const std::string start = "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n";
  const std::string end = "Accept: */*\r\n\r\n";
  const std::string kept = start + end;
  struct Case {
    const char* name;
    std::string request;
    State state;
    Cookie cookie = Cookie::kNone;
    std::string head = {};  // when done
  };
  // Trailing blanks are held back and dropped at ';', so a value with spaces after it still
  // matches. A space followed by a word makes the value too long. "Cookies:" parts from "cookie:"
  // only at its seventh byte, yet is copied whole.
  const std::vector<Case> cases = {
      {"no cookie", kept, State::kDone, Cookie::kNone, kept},
      {"its own among others", start + "Cookie: a=b; " + own(kValue) + "; c=d\r\n" + end,
       State::kDone, Cookie::kMatches, kept},
      {"its own alone, the field name in capitals", start + "COOKIE: " + own(kValue) + "\r\n" + end,
       State::kDone, Cookie::kMatches, kept},
      {"a wrong one of its name before the right one",
       start + "Cookie: " + own("x") + "; " + own(kValue) + "\r\n" + end, State::kDone,
       Cookie::kMatches, kept},
      {"the right one in the second of two fields",
       start + "Cookie: a=b\r\n" + end.substr(0, 13) + "cookie: " + own(kValue) + "\r\n\r\n",
       State::kDone, Cookie::kMatches, kept},
      {"a wrong one of its name only", start + "Cookie: a=b; " + own("00") + "\r\n" + end,
       State::kDone, Cookie::kWrong, kept},
      {"its name without a value", start + "Cookie: " + own("") + "\r\n" + end, State::kDone,
       Cookie::kWrong, kept},
      {"the value with more after it", start + "Cookie: " + own(kValue + "0") + "\r\n" + end,
       State::kDone, Cookie::kWrong, kept},
      {"the value with a word after a space",
       start + "Cookie: " + own(kValue + " 0") + "; a=b\r\n" + end, State::kDone, Cookie::kWrong,
       kept},
      {"the value with spaces after it", start + "Cookie: " + own(kValue + "  ") + ";a=b\r\n" + end,
       State::kDone, Cookie::kMatches, kept},
      {"the value under the name of another port",
       start + "Cookie: velkor_shell_80=" + kValue + "; velkor_shell_80800=" + kValue + "\r\n" +
           end,
       State::kDone, Cookie::kNone, kept},
      {"the value as the name", start + "Cookie: " + kValue + "\r\n" + end, State::kDone,
       Cookie::kNone, kept},
      {"a field whose name begins as the cookie field's",
       start + "Cookies: " + own(kValue) + "\r\nCook: x\r\n" + end, State::kDone, Cookie::kNone,
       start + "Cookies: " + own(kValue) + "\r\nCook: x\r\n" + end},
      {"its own in a cookie field folded onto a second line",
       start + "Cookie: a=b;\r\n " + own(kValue) + "\r\n" + end, State::kDone, Cookie::kMatches,
       kept},
      {"a folded field that is not the cookie field", start + "X-A: b\r\n\tc\r\n" + end,
       State::kDone, Cookie::kNone, start + "X-A: b\r\n\tc\r\n" + end},
      {"180 cookies of 4,000 bytes of another server besides its own",
       start + "Cookie: " + others(180) + own(kValue) + "\r\n" + end, State::kDone,
       Cookie::kMatches, kept},
      {"cookies beyond their limit", start + "Cookie: " + others(210) + own(kValue) + "\r\n" + end,
       State::kTooLarge},
      {"other fields beyond their limit",
       start + "X-Filler: " + std::string(1024, 'a') + "\r\nCookie: " + own(kValue) + "\r\n" + end,
       State::kTooLarge},
      {"a line ended by LF alone", "GET / HTTP/1.1\nHost: h\r\n\r\n", State::kMalformed},
      {"a cookie field ended by LF alone", start + "Cookie: " + own(kValue) + "\n" + end,
       State::kMalformed},
      {"a CR alone in a cookie field", start + "Cookie: a=b\rc=d\r\n" + end, State::kMalformed},
      {"a CR alone before the end", start + "\rX: y\r\n\r\n", State::kMalformed},
  };
  // Pieces of 1 and 7 bytes split CR from LF and field names across take calls; each split must
  // give the same result as reading all at once.
  for (const auto& c : cases) {
    // At once, then in pieces that end anywhere.
    for (const std::size_t piece : {c.request.size(), std::size_t{1}, std::size_t{7}}) {
      SCOPED_TRACE(std::string(c.name) + ", in pieces of " + std::to_string(piece));
      const auto sieved = sieve(c.request, piece);
      ASSERT_EQ(sieved.state, c.state) << "after " << sieved.used << " bytes";
      // When the state is not kDone, the head and the cookie answer are incomplete, so they are
      // not compared.
      if (c.state != State::kDone) continue;
      EXPECT_EQ(sieved.cookie, c.cookie);
      EXPECT_EQ(sieved.head, c.head);
      EXPECT_EQ(sieved.used, c.request.size());
    }
  }
}

// The header ends at its empty line: what comes after it (a body, the next request) is left.
// With no value to match (none could be made), its own cookie is never taken as right.
TEST(CookieSieve, StopsAtTheEndOfTheHeaderAndMatchesNoValueWhenItHasNone) {
  const std::string head =
      "POST /x HTTP/1.1\r\nCookie: " + own(kValue) + "\r\nContent-Length: 2\r\n\r\n";
  // A piece of 4096 bytes hands over the body and the next request together, so take itself must
  // stop at the empty line.
  const auto sieved = sieve(head + "{}GET / HTTP/1.1\r\n", 4096);
  EXPECT_EQ(sieved.state, CookieSieve::State::kDone);
  EXPECT_EQ(sieved.used, head.size());
  // The request line, Content-Length and the empty line stay; the Cookie field is gone.
  EXPECT_EQ(sieved.head, "POST /x HTTP/1.1\r\nContent-Length: 2\r\n\r\n");
  EXPECT_EQ(sieved.cookie, CookieSieve::Cookie::kMatches);

  // With an empty expected value, a cookie of the right name still counts, but only as kWrong,
  // never as kMatches.
  const auto without = sieve(head, 4096, "");
  EXPECT_EQ(without.cookie, CookieSieve::Cookie::kWrong);
  // Both values are empty and of equal size here, so only the check for an empty expected value
  // keeps this from matching.
  EXPECT_EQ(sieve("GET / HTTP/1.1\r\nCookie: " + own("") + "\r\n\r\n", 4096, "").cookie,
            CookieSieve::Cookie::kWrong);
}

}  // namespace
}  // namespace velkor::console
