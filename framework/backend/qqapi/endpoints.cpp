/*
 * Builds the platform addresses from the compiled-in defaults and the environment. Each variable
 * can replace one field, and then both API bases lose their trailing slashes.
 */
#include "qqapi/endpoints.h"

#include <cstdlib>

namespace velkor::qqapi {

namespace {

void override_from(const char* name, std::string& value) {
  const char* v = std::getenv(name);
  // An unset or empty variable keeps the default, so setting one to "" cannot clear an address.
  if (v != nullptr && *v != '\0') value = v;
}

void drop_trailing_slashes(std::string& base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
}

}  // namespace

QqEndpoints QqEndpoints::from_environment() {
  QqEndpoints e;
  override_from("VELKOR_QQ_API_BASE", e.api_base);
  override_from("VELKOR_QQ_SANDBOX_API_BASE", e.sandbox_api_base);
  override_from("VELKOR_QQ_TOKEN_URL", e.token_url);
  drop_trailing_slashes(e.api_base);
  drop_trailing_slashes(e.sandbox_api_base);
  return e;
}

}  // namespace velkor::qqapi
