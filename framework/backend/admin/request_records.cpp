/*
 * Decodes the admin POST bodies into the records declared in request_records.h. Each record is
 * described by a constant table of Fields. decode hands read_json_members a callback that says,
 * per object key or array index, whether and how to keep the value. It then matches the kept
 * members back to the table, checks each with check_value and returns one optional Decoded per
 * field, in table order. The public parse functions move values out by table position, so the
 * literal indexes they use must follow the order of their table.
 */
#include "admin/request_records.h"

#include <fmt/format.h>

#include <limits>
#include <span>
#include <utility>

#include "admin/json_body.h"

namespace velkor::admin {
namespace {

using nlohmann::json;

// kAny takes any JSON value as it is; each other type names a JSON shape that check_value insists
// on.
enum class FieldType { kText, kBool, kInt32, kTextList, kAny };

struct Field {
  std::string_view name;
  FieldType type;
  bool required;
  std::string_view alias = {};  // another key accepted for the same member
  bool may_trail = false;       // may be left off at the end of the array form
};

// The record's name appears in the array-length and wrong-shape errors; its fields fix the array
// order and the index of each decoded value.
struct Record {
  std::string_view name;
  std::span<const Field> fields;
};

// The wording used after "expected" in error messages; the return after the switch covers a value
// outside the enumerators.
std::string_view expected_name(FieldType type) {
  switch (type) {
    case FieldType::kText:
      return "text";
    case FieldType::kBool:
      return "boolean";
    case FieldType::kInt32:
      return "32-bit integer";
    case FieldType::kTextList:
      return "list of texts";
    case FieldType::kAny:
      return "value";
  }
  return "value";
}

// How a field's value is kept while the body is read: only what its type can use.
Keep keep_for(FieldType type) {
  switch (type) {
    case FieldType::kTextList:
      return Keep::kTexts;
    case FieldType::kAny:
      return Keep::kValue;
    default:
      return Keep::kScalar;
  }
}

// A member's checked value: `texts` for a list of texts, `value` for every other type.
struct Decoded {
  // Moved out of the body member; it stays null for a list of texts, whose values go to texts.
  json value;
  std::vector<std::string> texts;
};
using Values = std::vector<std::optional<Decoded>>;

// Checks one member's value; null for an optional member (and the list) means not given.
std::expected<std::optional<Decoded>, std::string> check_value(const Field& field,
                                                               BodyMember& member) {
  // Null means "not given" for an optional member of any type but kAny, and for a list of texts
  // even when that list is required. A required text, boolean or integer falls through and is
  // refused below as "found null".
  const bool is_null = member.kind == "null";
  if (is_null && field.type != FieldType::kAny &&
      (!field.required || field.type == FieldType::kTextList)) {
    return std::optional<Decoded>();
  }
  auto wrong = [&](std::string_view found) {
    return std::unexpected(at_position(fmt::format("member `{}`: expected {}, found {}", field.name,
                                                   expected_name(field.type), found),
                                       member.end));
  };
  // Taken by reference so that the final return can move the value out of the member instead of
  // copying it.
  json& value = member.value;
  switch (field.type) {
    case FieldType::kText:
      if (!value.is_string()) return wrong(member.kind);
      break;
    case FieldType::kBool:
      if (!value.is_boolean()) return wrong(member.kind);
      break;
    case FieldType::kInt32: {
      // nlohmann keeps non-negative integers as unsigned and negative ones as signed, so each kind
      // is range-checked on its own: -2147483648 passes the signed test, and 2147483648 fails the
      // unsigned one.
      const bool fits = (value.is_number_integer() && !value.is_number_unsigned() &&
                         value.get<std::int64_t>() >= std::numeric_limits<std::int32_t>::min() &&
                         value.get<std::int64_t>() <= std::numeric_limits<std::int32_t>::max()) ||
                        (value.is_number_unsigned() &&
                         value.get<std::uint64_t>() <=
                             static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()));
      if (!fits) {
        // An integer outside the int32 range gets its value in the message, e.g. "found integer
        // 2147483648 out of range". A float such as 1.5 falls to the next line and is named by its
        // kind, "number".
        if (value.is_number_integer()) return wrong("integer " + value.dump() + " out of range");
        return wrong(member.kind);
      }
      break;
    }
    case FieldType::kTextList:
      if (member.kind != "array") return wrong(member.kind);
      // A single element that is not text refuses the whole list; ["1",2] gives "found integer in
      // the list".
      if (!member.bad_element_kind.empty()) {
        return wrong(fmt::format("{} in the list", member.bad_element_kind));
      }
      // The list returns here, skipping the shared return below, since its values live in texts
      // rather than in value.
      return Decoded{json(), std::move(member.texts)};
    case FieldType::kAny:
      break;
  }
  return Decoded{std::move(value), {}};
}

// The checked members of `record`, in declaration order; none for a member not given. Only the
// record's own members are kept while the body is read (unknown members and extra elements are
// read past), and each only in the form its type can use.
std::expected<Values, std::string> decode(std::string_view text, const Record& record) {
  const auto& fields = record.fields;
  // Returns the index of the field whose name, or non-empty alias, equals key, or fields.size()
  // when none does. The empty-alias test keeps an empty key from matching every field that has no
  // alias. With kDevPackFields, "app" gives 0 and "x" gives 2.
  auto field_of_key = [&](std::string_view key) {
    std::size_t i = 0;
    while (i < fields.size() && key != fields[i].name &&
           (fields[i].alias.empty() || key != fields[i].alias)) {
      ++i;
    }
    return i;
  };
  // Object members are looked up by key and array elements by position. Anything past the table,
  // such as an unknown key or a fourth element of a three-field array, gets Keep::kNothing and is
  // read past.
  auto keep = [&](std::optional<std::string_view> key, std::size_t index) {
    const std::size_t i = key ? field_of_key(*key) : index;
    return i < fields.size() ? keep_for(fields[i].type) : Keep::kNothing;
  };
  auto body = read_json_members(text, keep);
  if (!body) return std::unexpected(std::move(body.error()));
  Values values(fields.size());

  if (body->kind == BodyMembers::Kind::kObject) {
    // Indexed by field rather than by key, so a field given once by name and once by its alias
    // counts as given twice.
    std::vector<bool> seen(fields.size(), false);
    for (auto& member : body->kept) {
      // Only members that keep matched to a field are in kept, so this lookup finds one.
      const std::size_t i = field_of_key(member.key);
      if (seen[i]) {
        // {"name":"a","app":"b"} for StoreNameBody yields "member `name` (also as `app`) given
        // twice".
        const std::string also =
            fields[i].alias.empty() ? "" : fmt::format(" (also as `{}`)", fields[i].alias);
        return std::unexpected(at_position(
            fmt::format("member `{}`{} given twice", fields[i].name, also), member.end));
      }
      seen[i] = true;
      auto checked = check_value(fields[i], member);
      if (!checked) return std::unexpected(std::move(checked.error()));
      values[i] = std::move(*checked);
    }
    // Runs only after every member has been checked, so a type error anywhere in the body is
    // reported before a missing member. The position is where the reader stopped, e.g. column 2
    // for "{}".
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].required && !values[i]) {
        return std::unexpected(
            at_position(fmt::format("missing member `{}`", fields[i].name), body->end));
      }
    }
    return values;
  }

  if (body->kind == BodyMembers::Kind::kArray) {
    // Trailing may_trail fields may be left off. For AppBindBody, needed drops from 2 to 1, so
    // ["demo"] is accepted with bots not given.
    std::size_t needed = fields.size();
    while (needed > 0 && fields[needed - 1].may_trail) --needed;
    const std::size_t got = body->count;
    // The message gives the full field count, not needed: ["a"] against AppBody reads "takes 2
    // members ..., the array holds 1".
    if (got < needed || got > fields.size()) {
      return std::unexpected(
          at_position(fmt::format("{} takes {} members in array form, the array holds {}",
                                  record.name, fields.size(), got),
                      body->end));
    }
    for (auto& member : body->kept) {
      // The count check above bounds the array by the table, so index always names a field.
      const std::size_t i = member.index;
      auto checked = check_value(fields[i], member);
      if (!checked) return std::unexpected(std::move(checked.error()));
      // check_value turns a null list into "not given" even when it is required. This refuses that
      // case in array form; the object form reports it as a missing member.
      if (fields[i].required && !*checked) {
        return std::unexpected(
            at_position(fmt::format("member `{}`: expected {}, found null", fields[i].name,
                                    expected_name(fields[i].type)),
                        member.end));
      }
      values[i] = std::move(*checked);
    }
    return values;
  }

  // Neither object nor array: a lone scalar such as "app" or null, named by json_kind_name.
  return std::unexpected(at_position(fmt::format("expected {} (an object or an array), found {}",
                                                 record.name, json_kind_name(body->scalar)),
                                     body->end));
}

// Moves the string out of a checked text member, and gives an empty string for an absent one.
// Callers use it for required fields, which decode has already made sure are present.
std::string text_of(std::optional<Decoded>& value) {
  return value ? std::move(value->value.get_ref<std::string&>()) : std::string();
}
std::optional<std::string> maybe_text(std::optional<Decoded>& value) {
  if (!value) return std::nullopt;
  return std::move(value->value.get_ref<std::string&>());
}
std::optional<bool> maybe_bool(const std::optional<Decoded>& value) {
  if (!value) return std::nullopt;
  return value->value.get<bool>();
}

// Field order here is both the array-form order and the index parse_bots_body reads, from 0 for
// bot_id to 4 for intents.
constexpr Field kBotsFields[] = {{"bot_id", FieldType::kText, true},
                                 {"action", FieldType::kText, false},
                                 {"app_secret", FieldType::kText, false},
                                 {"sandbox", FieldType::kBool, false},
                                 {"intents", FieldType::kInt32, false}};
constexpr Field kQqCredentialCheckFields[] = {{"bot_id", FieldType::kText, true},
                                              {"app_secret", FieldType::kText, true}};
constexpr Field kAppFields[] = {{"app", FieldType::kText, true},
                                {"action", FieldType::kText, true}};
constexpr Field kAppBindFields[] = {{"app", FieldType::kText, true},
                                    {"bots", FieldType::kTextList, false, {}, true}};
// data may trail and is kAny, so a null data is kept as a null value rather than counted as
// absent.
constexpr Field kAppUiCallFields[] = {{"app", FieldType::kText, true},
                                      {"action", FieldType::kText, true},
                                      {"data", FieldType::kAny, false, {}, true}};
constexpr Field kAppMetaFields[] = {{"app", FieldType::kText, true},
                                    {"nickname", FieldType::kText, false},
                                    {"description", FieldType::kText, false},
                                    {"icon", FieldType::kText, false}};
// The alias lets "app" stand for "name"; giving both is refused as a duplicate.
constexpr Field kDevMetaFields[] = {
    {"name", FieldType::kText, true, "app"}, {"nickname", FieldType::kText, false},
    {"author", FieldType::kText, false},     {"description", FieldType::kText, false},
    {"icon_path", FieldType::kText, false},  {"icon_data_b64", FieldType::kText, false},
    {"icon_ext", FieldType::kText, false}};
constexpr Field kDevPackFields[] = {{"name", FieldType::kText, true, "app"},
                                    {"remove_dev", FieldType::kBool, false}};
constexpr Field kDevModeFields[] = {{"enabled", FieldType::kBool, true}};
constexpr Field kPlatformLoginFields[] = {{"username", FieldType::kText, true},
                                          {"password", FieldType::kText, true}};
constexpr Field kPlatformAppidFields[] = {{"appid", FieldType::kText, true}};
constexpr Field kStoreNameFields[] = {{"name", FieldType::kText, true, "app"}};
constexpr Field kAgreementConfirmFields[] = {{"user_version", FieldType::kText, true},
                                             {"privacy_version", FieldType::kText, true}};

}  // namespace

// The literal indexes follow kBotsFields. intents has already passed the int32 range check, so
// get<std::int32_t> cannot narrow.
std::expected<BotsBody, std::string> parse_bots_body(std::string_view text) {
  auto v = decode(text, {"BotsBody", kBotsFields});
  if (!v) return std::unexpected(std::move(v.error()));
  auto& m = *v;
  std::optional<std::int32_t> intents;
  if (m[4]) intents = m[4]->value.get<std::int32_t>();
  return BotsBody{text_of(m[0]), maybe_text(m[1]), maybe_text(m[2]), maybe_bool(m[3]), intents};
}

std::expected<QqCredentialCheckBody, std::string> parse_qq_credential_check_body(
    std::string_view text) {
  auto v = decode(text, {"QqCredentialCheckBody", kQqCredentialCheckFields});
  if (!v) return std::unexpected(std::move(v.error()));
  return QqCredentialCheckBody{text_of((*v)[0]), text_of((*v)[1])};
}

std::expected<AppBody, std::string> parse_app_body(std::string_view text) {
  auto v = decode(text, {"AppBody", kAppFields});
  if (!v) return std::unexpected(std::move(v.error()));
  return AppBody{text_of((*v)[0]), text_of((*v)[1])};
}

std::expected<AppBindBody, std::string> parse_app_bind_body(std::string_view text) {
  auto v = decode(text, {"AppBindBody", kAppBindFields});
  if (!v) return std::unexpected(std::move(v.error()));
  std::vector<std::string> bots;
  if ((*v)[1]) bots = std::move((*v)[1]->texts);
  return AppBindBody{text_of((*v)[0]), std::move(bots)};
}

std::expected<AppUiCallBody, std::string> parse_app_ui_call_body(std::string_view text) {
  auto v = decode(text, {"AppUiCallBody", kAppUiCallFields});
  if (!v) return std::unexpected(std::move(v.error()));
  // Absent data and null data both end as a JSON null.
  json data = (*v)[2] ? std::move((*v)[2]->value) : json(nullptr);
  return AppUiCallBody{text_of((*v)[0]), text_of((*v)[1]), std::move(data)};
}

std::expected<AppMetaBody, std::string> parse_app_meta_body(std::string_view text) {
  auto v = decode(text, {"AppMetaBody", kAppMetaFields});
  if (!v) return std::unexpected(std::move(v.error()));
  auto& m = *v;
  return AppMetaBody{text_of(m[0]), maybe_text(m[1]), maybe_text(m[2]), maybe_text(m[3])};
}

std::expected<DevMetaBody, std::string> parse_dev_meta_body(std::string_view text) {
  auto v = decode(text, {"DevMetaBody", kDevMetaFields});
  if (!v) return std::unexpected(std::move(v.error()));
  auto& m = *v;
  return DevMetaBody{text_of(m[0]),    maybe_text(m[1]), maybe_text(m[2]), maybe_text(m[3]),
                     maybe_text(m[4]), maybe_text(m[5]), maybe_text(m[6])};
}

std::expected<DevPackBody, std::string> parse_dev_pack_body(std::string_view text) {
  auto v = decode(text, {"DevPackBody", kDevPackFields});
  if (!v) return std::unexpected(std::move(v.error()));
  return DevPackBody{text_of((*v)[0]), maybe_bool((*v)[1])};
}

std::expected<DevModeBody, std::string> parse_dev_mode_body(std::string_view text) {
  auto v = decode(text, {"DevModeBody", kDevModeFields});
  if (!v) return std::unexpected(std::move(v.error()));
  // Dereferenced without a test because enabled is required, so decode refuses any body that lacks
  // it or gives null.
  return DevModeBody{(*v)[0]->value.get<bool>()};
}

std::expected<PlatformLoginBody, std::string> parse_platform_login_body(std::string_view text) {
  auto v = decode(text, {"PlatformLoginBody", kPlatformLoginFields});
  if (!v) return std::unexpected(std::move(v.error()));
  return PlatformLoginBody{text_of((*v)[0]), text_of((*v)[1])};
}

std::expected<PlatformAppidBody, std::string> parse_platform_appid_body(std::string_view text) {
  auto v = decode(text, {"PlatformAppidBody", kPlatformAppidFields});
  if (!v) return std::unexpected(std::move(v.error()));
  return PlatformAppidBody{text_of((*v)[0])};
}

std::expected<StoreNameBody, std::string> parse_store_name_body(std::string_view text) {
  auto v = decode(text, {"StoreNameBody", kStoreNameFields});
  if (!v) return std::unexpected(std::move(v.error()));
  return StoreNameBody{text_of((*v)[0])};
}

std::expected<AgreementConfirmBody, std::string> parse_agreement_confirm_body(
    std::string_view text) {
  auto v = decode(text, {"AgreementConfirmBody", kAgreementConfirmFields});
  if (!v) return std::unexpected(std::move(v.error()));
  return AgreementConfirmBody{text_of((*v)[0]), text_of((*v)[1])};
}

}  // namespace velkor::admin
