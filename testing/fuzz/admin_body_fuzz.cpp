// The admin request body reader and the query helpers. The first line of the input is taken as
// a query text, the rest as a body. The body is also read keeping each top-level member in a
// form picked from its place and key, which must agree with the body read whole, and by the
// routes' request records.
#include <cstdint>

#include "admin/json_body.h"
#include "admin/query.h"
#include "admin/request_records.h"
#include "core/utf8.h"
#include "testing/fuzz/fuzz_support.h"

namespace {

using namespace velkor;
using admin::Keep;
using nlohmann::json;

// Reach markers, called once per input that gets a body read whole or a query parameter found.
fuzz::Reach read_body("a body read");
fuzz::Reach read_query("a query parameter read");

// Must give the same answer for the same key and index, so check_members can work out which
// skipped entries were asked for; the hash starts at the index, adds each key byte times 31 and
// takes the remainder by 4, e.g. key "a" at index 0 gives 97 % 4 = 1.
Keep pick(std::optional<std::string_view> key, std::size_t index) {
  std::size_t h = index;
  if (key) {
    for (const char c : *key) h = h * 31 + static_cast<unsigned char>(c);
  }
  return static_cast<Keep>(h % 4);
}

// What a member kept as `keep` must hold, given its whole value.
void check_kept(const admin::BodyMember& member, const json& whole) {
  // Whatever way a member is kept, its kind name must be that of its whole value.
  if (member.kind != admin::json_kind_name(whole)) fuzz::fail("a kept member's kind differs");
  switch (member.keep) {
    case Keep::kNothing:
      fuzz::fail("a member kept that was to be read past");
    case Keep::kScalar:
      // A scalar keep holds the value itself only for a non-object, non-array value; for an object
      // or array it must hold a null json.
      if (member.value != (whole.is_structured() ? json() : whole))
        fuzz::fail("a member kept as a scalar differs");
      break;
    case Keep::kValue:
      if (member.value != whole) fuzz::fail("a member kept whole differs");
      break;
    // The expected texts are rebuilt from the whole value: for an array of only strings, all of
    // them; at the first element that is not a string, that element's kind and no texts; for
    // anything not an array, neither.
    case Keep::kTexts: {
      std::string_view bad;
      std::vector<std::string> texts;
      if (whole.is_array()) {
        for (const auto& element : whole) {
          if (!element.is_string()) {
            bad = admin::json_kind_name(element);
            break;
          }
          texts.push_back(element.get<std::string>());
        }
        if (!bad.empty()) texts.clear();
      }
      if (member.bad_element_kind != bad) fuzz::fail("a list's first element not a text differs");
      if (member.texts != texts) fuzz::fail("a list's texts differ");
      break;
    }
  }
}

void check_members(std::string_view body,
                   const std::expected<admin::JsonBody, std::string>& whole) {
  // The same pick is handed to the kept reading, so both readings make the same choices.
  const auto members = admin::read_json_members(body, pick);
  if (members.has_value() != whole.has_value()) fuzz::fail("kept and whole reading disagree");
  if (!whole) {
    if (members.error() != whole.error()) fuzz::fail("kept and whole reading fail differently");
    return;
  }
  // Both readings must agree on the top level's kind, member count, scalar and end position,
  // whatever was kept.
  if (static_cast<int>(members->kind) != static_cast<int>(whole->kind) ||
      members->count != whole->entries.size() || members->scalar != whole->scalar ||
      members->end.line != whole->end.line || members->end.column != whole->end.column) {
    fuzz::fail("kept and whole reading see different top levels");
  }
  // `next` walks the whole reading's entries: kept indices must rise strictly and stay in range,
  // and every entry passed over must have been picked as kNothing.
  std::size_t next = 0;
  for (const auto& member : members->kept) {
    if (member.index < next || member.index >= whole->entries.size())
      fuzz::fail("a kept member out of order");
    for (; next < member.index; ++next) {
      const auto& skipped = whole->entries[next];
      const bool object = whole->kind == admin::JsonBody::Kind::kObject;
      // Object members are picked by key and index, array elements by index alone, as the reader
      // sees them.
      if (pick(object ? std::optional<std::string_view>(skipped.key) : std::nullopt, next) !=
          Keep::kNothing) {
        fuzz::fail("a member asked for was not kept");
      }
    }
    ++next;
    const auto& entry = whole->entries[member.index];
    if (member.key != entry.key || member.end.line != entry.end.line ||
        member.end.column != entry.end.column) {
      fuzz::fail("a kept member's key or end differs");
    }
    check_kept(member, entry.value);
  }
}

// Each route's record parser only has to take the body without crashing; its result is dropped.
void read_records(std::string_view body) {
  (void)admin::parse_bots_body(body);
  (void)admin::parse_qq_credential_check_body(body);
  (void)admin::parse_app_body(body);
  (void)admin::parse_app_bind_body(body);
  (void)admin::parse_app_ui_call_body(body);
  (void)admin::parse_app_meta_body(body);
  (void)admin::parse_dev_meta_body(body);
  (void)admin::parse_dev_pack_body(body);
  (void)admin::parse_dev_mode_body(body);
  (void)admin::parse_platform_login_body(body);
  (void)admin::parse_platform_appid_body(body);
  (void)admin::parse_store_name_body(body);
  (void)admin::parse_agreement_confirm_body(body);
}

}  // namespace

// A query as long as the console shell's header limit, then a body at the reader's cap.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  // Room for a 16 KiB query, the newline after it, and a body of the reader's largest size.
  return velkor::fuzz::use_input_cap(argc, argv, (16u << 10) + 1 + velkor::admin::kMaxBodyBytes);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::as_text(data, size);
  const std::size_t newline = input.find('\n');
  const std::string_view query = input.substr(0, newline);
  // Without a newline the whole input is the query and the body is empty.
  const std::string_view body =
      newline == std::string_view::npos ? std::string_view{} : input.substr(newline + 1);

  // The empty name is tried as well as real parameter names.
  for (const std::string_view name : {"name", "app_key", "limit", ""}) {
    const auto value = admin::query_param(query, name);
    if (value) read_query();
    // The value found must be a view lying inside the query's own bytes.
    if (value && value->data() + value->size() > query.data() + query.size())
      fuzz::fail("query_param value outside the query");
    (void)admin::require_name_param(value);
    (void)admin::require_app_key_param(value);
    if (const auto limit = admin::query_param_i64(query, name)) {
      const auto clamped = admin::recent_events_limit(limit);
      if (clamped < 1 || clamped > 200) fuzz::fail("limit outside 1..200");
    }
  }
  // Decoding each "%XX" takes three bytes to one, so a decoded query is never longer than the
  // query itself.
  if (const auto decoded = admin::percent_decode(query)) {
    if (!core::is_valid_utf8(*decoded)) fuzz::fail("percent_decode gave non-UTF-8");
    if (decoded->size() > query.size()) fuzz::fail("percent_decode grew the text");
  }

  auto parsed = admin::read_json_body(body);
  check_members(body, parsed);
  read_records(body);
  // The remaining steps need a body that read whole.
  if (!parsed) return 0;
  read_body();
  for (const auto& entry : parsed->entries) (void)admin::json_kind_name(entry.value);
  // The dump uses the replace error handler, so strings that are not UTF-8 are written with
  // replacement characters instead of throwing.
  const auto value = admin::body_value(std::move(*parsed));
  (void)value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return 0;
}
