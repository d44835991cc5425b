#include "pipeline/mentions.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

namespace velkor::pipeline {
namespace {

// The removal written in its plainest form, one full pass over the text per tag: what the
// faster removal must give, byte for byte.
std::string one_pass_per_tag(std::string_view content, const Json& d) {
  std::string text(content);
  auto replace_all = [&](const std::string& pattern) {
    std::string out;
    std::size_t from = 0;
    for (std::size_t pos = text.find(pattern); pos != std::string::npos;
         pos = text.find(pattern, from)) {
      out.append(text, from, pos - from).append(" ");
      from = pos + pattern.size();
    }
    out.append(text, from);
    text = std::move(out);
  };
  if (const auto& mentions = member(d, "mentions"); mentions.is_array()) {
    for (const auto& mention : mentions) {
      if (member(mention, "is_you") != true && member(mention, "bot") != true) continue;
      for (const auto key : {"id", "member_openid"}) {
        const auto& id = member(mention, key);
        if (!id.is_string() || id.get_ref<const std::string&>().empty()) continue;
        const std::string s = id.get<std::string>();
        for (const auto& pattern :
             {"<@!" + s + ">", "<@" + s + ">", "<qqbot-at-user id=\"" + s + "\" />",
              "<qqbot-at-user id=\"" + s + "\"/>", "<qqbot-at-user id='" + s + "' />",
              "<qqbot-at-user id='" + s + "'/>"}) {
          replace_all(pattern);
        }
      }
    }
  }
  // Without mentions only the leading tags and the white space go.
  return strip_self_mentions(text, Json::object());
}

Json self_ids(std::initializer_list<const char*> ids) {
  Json mentions = Json::array();
  for (const char* id : ids) mentions.push_back({{"id", id}, {"is_you", true}});
  return {{"mentions", mentions}};
}

// Tags that removals bring together, repeated and odd ids: the order of the mentions decides.
TEST(StripSelfMentions, RemovalsInMentionOrder) {
  const struct {
    const char* content;
    Json data;
    const char* want;
  } cases[] = {
      // Removing A's tag joins the text around it into B's tag, which B removes after A.
      {"x <qqbot-at-user<@A>id=\"B\" /> y", self_ids({"A", "B"}), "x   y"},
      {"x <qqbot-at-user<@A>id=\"B\" /> y", self_ids({"B", "A"}), "x <qqbot-at-user id=\"B\" /> y"},
      {"x <qqbot-at-user id=\"B\"<@A>/> y", self_ids({"A", "B"}), "x   y"},
      {"x <qqbot-at-user id='B'<@!A>/> y", self_ids({"A", "B"}), "x   y"},
      {"x <qqbot-at-user id=\"B\"<@A>/> y", self_ids({"B", "A"}), "x <qqbot-at-user id=\"B\" /> y"},
      {"x <qqbot-at-user<@A>id=\"B\"/> y", self_ids({"A", "B"}), "x   y"},
      // Joined twice over, and only when each id comes after the one inside it.
      {"x <qqbot-at-user<qqbot-at-user<@A>id=\"B\" />id=\"C\" /> y", self_ids({"A", "B", "C"}),
       "x   y"},
      {"x <qqbot-at-user<qqbot-at-user<@A>id=\"B\" />id=\"C\" /> y", self_ids({"A", "C", "B"}),
       "x <qqbot-at-user id=\"C\" /> y"},
      // A tag that joins into its own form is left for a later mention of the same id.
      {"x <qqbot-at-user<qqbot-at-user id=\"B\" />id=\"B\" /> y", self_ids({"B"}),
       "x <qqbot-at-user id=\"B\" /> y"},
      {"x <qqbot-at-user<qqbot-at-user id=\"B\" />id=\"B\" /> y", self_ids({"B", "B"}), "x   y"},
      // "<@!B>" is also the short form of the id "!B".
      {"a <@!B> b", self_ids({"!B"}), "a   b"},
      {"a <@B> b <@!B> c", self_ids({"B"}), "a   b   c"},
      {"a <@!B1 b", self_ids({"B1"}), "a <@!B1 b"},
      {"a <<@B>> b", self_ids({"B"}), "a < > b"},
      {"a <@<@B>> b", self_ids({"B"}), "a <@ > b"},
      // Ids holding spaces or angle brackets.
      {"a <@x y> b <@x<@y>> c", self_ids({"y", "x y", "x<@y>"}), "a   b <@x > c"},
      {"a <@x<@y>> b", self_ids({"x<@y>", "y"}), "a   b"},
      {"a <@x y> b", self_ids({"y", "x"}), "a <@x y> b"},
      {"a <qqbot-at-user id=\"q\" /> b", self_ids({"q\" /><@"}), "a <qqbot-at-user id=\"q\" /> b"},
      // Empty ids and mentions of others remove nothing; member_openid counts too.
      {"a <@> b", self_ids({""}), "a <@> b"},
      {"a <@O> b", Json::parse(R"({"mentions":[{"id":"O","is_you":false}]})"), "a <@O> b"},
      {"a <@M> b <@I> c",
       Json::parse(R"({"mentions":[{"id":"I","member_openid":"M","bot":true}]})"), "a   b   c"},
      // Leading tags of anybody go, then white space.
      {"<@A><@!X> <qqbot-at-user id=\"Y\"/> hi", self_ids({"A"}), "hi"},
      {"", self_ids({"A"}), ""},
      {"<@A>", self_ids({"A"}), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strip_self_mentions(c.content, c.data), c.want) << c.content << " " << c.data;
    EXPECT_EQ(one_pass_per_tag(c.content, c.data), c.want) << c.content << " " << c.data;
  }
}

// Random texts of tags, tags split around other tags, and stray pieces of tags, with random
// mention lists: the same bytes as one pass per tag.
TEST(StripSelfMentions, AgreesWithOnePassPerTagOnRandomInput) {
  const std::vector<std::string> ids = {"A", "B", "C", "!A", "AB", "x y", "<@A>", "B\"", "'"};
  const std::vector<std::string> pieces = {
      "<@", "<@!", ">", "<qqbot-at-user", "id=\"", "id='", "\" />", "' />", "/>", " ", "x", "<",
      "A",  "\"",  "'"};
  std::mt19937 rng(14);
  std::size_t id_count = ids.size();
  // A tag, or a qqbot tag with another such text where its space after "<qqbot-at-user" or
  // before "/>" goes, or a stray piece.
  std::function<std::string(int)> random_text = [&](int depth) -> std::string {
    const std::string& id = ids[rng() % id_count];
    const char q = rng() % 2 ? '"' : '\'';
    const std::string inner = depth < 3 && rng() % 2 ? random_text(depth + 1) : " ";
    switch (rng() % 5) {
      case 0:
        return (rng() % 2 ? "<@!" : "<@") + id + (rng() % 6 ? ">" : "");
      case 1:
        return "<qqbot-at-user" + inner + "id=" + q + id + q + (rng() % 2 ? " />" : "/>");
      case 2:
        return "<qqbot-at-user id=" + std::string(1, q) + id + q + inner + "/>";
      default:
        return pieces[rng() % pieces.size()];
    }
  };
  for (int round = 0; round < 50000; ++round) {
    id_count = round % 2 ? 5 : ids.size();  // odd rounds keep to ids without space, '<', '>'
    std::string content;
    const int length = static_cast<int>(rng() % 12);
    for (int i = 0; i < length; ++i) content += random_text(0);
    Json mentions = Json::array();
    const int count = static_cast<int>(rng() % 5);
    for (int i = 0; i < count; ++i) {
      const std::string& id = ids[rng() % id_count];
      mentions.push_back({{rng() % 4 ? "id" : "member_openid", id}, {"is_you", rng() % 5 != 0}});
    }
    const Json d = {{"mentions", mentions}};
    ASSERT_EQ(strip_self_mentions(content, d), one_pass_per_tag(content, d)) << content << " " << d;
  }
}

// A frame of 4.5 MB with 20,000 mentions of the bot (once taken one pass per mention).
TEST(StripSelfMentions, ManyMentionsInALongText) {
  Json mentions = Json::array();
  std::string content = "start";
  std::string want = "start";
  for (int i = 0; i < 20'000; ++i) {
    const std::string id = "B" + std::to_string(i);
    mentions.push_back({{"id", id}, {"member_openid", "M" + std::to_string(i)}, {"bot", true}});
    const std::string filler(200, static_cast<char>('a' + i % 26));
    content += " <@!" + id + "> " + filler + " <qqbot-at-user id=\"M" + std::to_string(i) +
               "\" /> <@O" + std::to_string(i) + ">";
    want += "   " + filler + "   <@O" + std::to_string(i) + ">";
  }
  ASSERT_GT(content.size(), std::size_t{4'500'000});
  EXPECT_EQ(strip_self_mentions(content, {{"mentions", mentions}}), want);
}

}  // namespace
}  // namespace velkor::pipeline
