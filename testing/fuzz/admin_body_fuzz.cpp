// The admin request body reader and the query helpers. The first line of the input is taken as
// a query text, the rest as a body.
#include <cstdint>

#include "admin/json_body.h"
#include "admin/query.h"
#include "core/utf8.h"
#include "testing/fuzz/fuzz_support.h"

// A query as long as the console shell's header limit, then a body at the reader's cap.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  return velkor::fuzz::use_max_len(argc, argv, (16u << 10) + 1 + velkor::admin::kMaxBodyBytes);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor;
  const std::string_view input = fuzz::as_text(data, size);
  const std::size_t newline = input.find('\n');
  const std::string_view query = input.substr(0, newline);
  const std::string_view body =
      newline == std::string_view::npos ? std::string_view{} : input.substr(newline + 1);

  for (const std::string_view name : {"name", "app_key", "limit", ""}) {
    const auto value = admin::query_param(query, name);
    if (value && value->data() + value->size() > query.data() + query.size())
      fuzz::fail("query_param value outside the query");
    (void)admin::require_name_param(value);
    (void)admin::require_app_key_param(value);
    if (const auto limit = admin::query_param_i64(query, name)) {
      const auto clamped = admin::recent_events_limit(limit);
      if (clamped < 1 || clamped > 200) fuzz::fail("limit outside 1..200");
    }
  }
  if (const auto decoded = admin::percent_decode(query)) {
    if (!core::is_valid_utf8(*decoded)) fuzz::fail("percent_decode gave non-UTF-8");
    if (decoded->size() > query.size()) fuzz::fail("percent_decode grew the text");
  }

  auto parsed = admin::read_json_body(body);
  if (!parsed) return 0;
  for (const auto& entry : parsed->entries) (void)admin::json_kind_name(entry.value);
  const auto value = admin::body_value(std::move(*parsed));
  (void)value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return 0;
}
