/*
 * Drives member.list against a fake platform whose scripted replies for the members path are
 * served in order, the last one repeating. Each test checks the page size each query asks for, the
 * cursor passed as after, the deduplicated and capped member list, and when the listing stops. The
 * helpers build members with a string user.id, and queries() returns the query strings sent while
 * asserting that each request was a bodiless GET on the members path.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qqapi/guild.h"
#include "qqapi/platform_error.h"
#include "testing/guild_test_support.h"
#include "testing/qqapi_test_support.h"

namespace velkor::qqapi {
namespace {

using nlohmann::json;
using test::api_requests;
using test::FakePlatform;
using test::kBot;
using test::ScriptedReply;

constexpr const char* kMembersPath = "/guilds/g1/members";

// In these tests, the user.id string is what deduplication and the next after cursor depend on;
// nick only shows that the member comes back whole.
json member(const std::string& id) { return {{"user", {{"id", id}}}, {"nick", "n-" + id}}; }

// members(1, 2) gives u1 and u2, so calls with distinct ranges give pages that do not overlap.
json members(int first, int count) {
  json page = json::array();
  for (int i = first; i < first + count; ++i) page.push_back(member("u" + std::to_string(i)));
  return page;
}

GuildCallRequest list_request(std::string payload) {
  return {kBot, "member.list", "g1", "", "", "", "", "", std::move(payload)};
}

// This helper asserts as well as collects, so every test that calls it also checks the method,
// path and empty body of each request.
std::vector<std::string> queries(const FakePlatform& p) {
  std::vector<std::string> out;
  for (const auto& r : api_requests(p.fake)) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.path, kMembersPath);
    EXPECT_TRUE(r.body.empty());
    out.push_back(r.query);
  }
  return out;
}

std::vector<std::string> user_ids(const json& list) {
  std::vector<std::string> out;
  for (const auto& m : list) out.push_back(m.at("user").at("id").get<std::string>());
  return out;
}

// The string limit "4" gives pages of 4 and a total of 4. Page one yields u1, u/2 and u3, dropping
// the repeat; because it is full, the next query uses after=u%2F2, with the slash percent-encoded.
// Page two skips the repeated u1, the numeric id and the element without a user, and adds u4 and
// u5. The cut to 4 drops u5 and ends the listing after two requests.
TEST(GuildMemberList, PagesOnKeepsEachMemberOnceAndCutsToTheLimit) {
  FakePlatform p;
  // A full page whose last element repeats an earlier member: after still moves to it.
  p.fake.on("GET", kMembersPath,
            ScriptedReply::json(200, {member("u1"), member("u/2"), member("u3"), member("u/2")}));
  // Elements without a string user id are skipped; u5 is collected, then cut.
  p.fake.on(
      "GET", kMembersPath,
      ScriptedReply::json(
          200,
          {member("u1"), {{"user", {{"id", 5}}}}, member("u4"), {{"nick", "x"}}, member("u5")}));
  auto got = guild_call(p.client(), list_request(R"({"limit":"4"})"));
  ASSERT_TRUE(got.has_value()) << fmt_api_error(got.error());
  EXPECT_EQ(*got, json({member("u1"), member("u/2"), member("u3"), member("u4")}));
  EXPECT_EQ(queries(p), (std::vector<std::string>{"limit=4&after=", "limit=4&after=u%2F2"}));
}

// The page size comes from a payload limit given as plain digits, either as a string with at most
// one leading plus or as an integer, clamped to 1..400. Any other value falls back to 400:
// negative, spaced, fractional, boolean or overflowing values, and payloads that are not objects.
// One empty reply per case means exactly one query is sent.
TEST(GuildMemberList, LimitSetsThePageSize) {
  struct Case {
    const char* payload;
    const char* first_query;
  } cases[] = {
      {"", "limit=400&after="},
      {R"({"limit":7})", "limit=7&after="},
      {R"({"limit":"+7"})", "limit=7&after="},
      {R"({"limit":"399"})", "limit=399&after="},
      {R"({"limit":"0"})", "limit=1&after="},
      {R"({"limit":"2000"})", "limit=400&after="},
      {R"({"limit":"abc"})", "limit=400&after="},
      {R"({"limit":"+"})", "limit=400&after="},
      {R"({"limit":"++7"})", "limit=400&after="},
      {R"({"limit":"-7"})", "limit=400&after="},
      {R"({"limit":-7})", "limit=400&after="},
      {R"({"limit":" 7"})", "limit=400&after="},
      {R"({"limit":7.0})", "limit=400&after="},
      {R"({"limit":true})", "limit=400&after="},
      {R"({"limit":"99999999999999999999999"})", "limit=400&after="},
      {"[7]", "limit=400&after="},
  };
  FakePlatform p;
  p.fake.on("GET", kMembersPath, ScriptedReply::json(200, json::array()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    // The same fake serves every case, so the requests of earlier cases are cleared first.
    p.fake.clear_requests();
    auto got = guild_call(p.client(), list_request(c.payload));
    ASSERT_TRUE(got.has_value()) << fmt_api_error(got.error());
    EXPECT_EQ(*got, json::array());
    EXPECT_EQ(queries(p), std::vector<std::string>{c.first_query});
  }
}

// The stop conditions covered are: a page shorter than the page size; the limit reached, where
// limit 0 still means 1; a non-array or empty answer after a full page; a full page with no string
// user id to continue after; 2000 members, where the sixth page is never fetched; and 50 requests
// when the same 400 members keep coming back as duplicates.
TEST(GuildMemberList, StopsAtTheEndOfTheListOrAtItsBounds) {
  const json page_of_400 = members(0, 400);
  struct Case {
    const char* name;
    const char* payload;
    std::vector<json> pages;  // served in order, the last one repeating
    const char* page_size;    // the start of every query
    std::size_t requests;
    std::vector<std::string> ids;  // empty: only the count below is checked
    std::size_t count;
  } cases[] = {
      {"short page", R"({"limit":3})", {members(1, 2)}, "limit=3&", 1, {"u1", "u2"}, 2},
      {"limit 0 gives one member",
       R"({"limit":0})",
       {members(1, 1), members(2, 1)},
       "limit=1&",
       1,
       {"u1"},
       1},
      {"answer not an array",
       R"({"limit":2})",
       {json::array({member("u1"), member("u1")}), json{{"code", 0}}},
       "limit=2&",
       2,
       {"u1"},
       1},
      {"empty page",
       R"({"limit":2})",
       {json::array({member("u1"), member("u1")}), json::array()},
       "limit=2&",
       2,
       {"u1"},
       1},
      {"page without user ids",
       R"({"limit":2})",
       {json::array({{{"user", {{"id", 1}}}}, {{"user", json::object()}}}), members(1, 2)},
       "limit=2&",
       1,
       {},
       0},
      {"2000 at most",
       R"({"limit":5000})",
       {members(0, 400), members(400, 400), members(800, 400), members(1200, 400),
        members(1600, 400), members(2000, 400)},
       "limit=400&",
       5,
       {},
       2000},
      {"50 pages at most", R"({"limit":2000})", {page_of_400}, "limit=400&", 50, {}, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform p;
    // Replies are served in order and the last one repeats, so the "50 pages" case needs only one
    // page.
    for (const auto& page : c.pages) p.fake.on("GET", kMembersPath, ScriptedReply::json(200, page));
    auto got = guild_call(p.client(), list_request(c.payload));
    ASSERT_TRUE(got.has_value()) << fmt_api_error(got.error());
    EXPECT_EQ(got->size(), c.count);
    if (!c.ids.empty()) {
      EXPECT_EQ(user_ids(*got), c.ids);
    }
    auto sent = queries(p);
    EXPECT_EQ(sent.size(), c.requests);
    for (const auto& q : sent) EXPECT_TRUE(q.starts_with(c.page_size)) << q;
  }
}

// Page one is full (two elements at limit 2), so a second request goes out after u1. Its 500
// becomes the result, carrying the platform error's retryable flag, and the collected u1 is
// dropped.
TEST(GuildMemberList, AFailingPageEndsTheListingWithItsError) {
  FakePlatform p;
  const json busy = {{"code", 50002}, {"message", "busy"}};
  p.fake.on("GET", kMembersPath, ScriptedReply::json(200, {member("u1"), member("u1")}));
  p.fake.on("GET", kMembersPath, ScriptedReply::json(500, busy));
  auto got = guild_call(p.client(), list_request(R"({"limit":2})"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), platform_api_error(500, busy));
  EXPECT_TRUE(got.error().retryable);
  EXPECT_EQ(queries(p), (std::vector<std::string>{"limit=2&after=", "limit=2&after=u1"}));
}

}  // namespace
}  // namespace velkor::qqapi
