// The error of a refused OpenAPI reply. Apart from qqapi/error.h so that the many includers of
// ApiError do not pay for the JSON library.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>

#include "qqapi/error.h"

namespace velkor::qqapi {

// The error of an HTTP reply whose status lies outside 200..299. `body` is the reply as the
// client delivers it: the parsed JSON, a JSON string for a non-JSON text, null when empty.
//   code:      body "code" when it is an integer in the signed 64-bit range (low 32 bits kept),
//              else the status;
//   message:   body "message" when it is a string, else "HTTP <status>";
//   trace_id:  body "trace_id" when it is a string, else empty;
//   retryable: code 22009, 50002 or 304018, or status 429 or >= 500.
ApiError platform_api_error(std::uint16_t status, const nlohmann::json& body);

}  // namespace velkor::qqapi
