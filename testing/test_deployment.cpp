// The deployment values of the test build of the program (velkor_cloud_test): the same program
// as velkor, but its built-in cloud platform endpoint and pinned root are those of the fake
// cloud platform that the test started, given in VELKOR_TEST_PLATFORM_ENDPOINT and
// VELKOR_TEST_PLATFORM_ROOT (Base64 of the root's DER form). The shipped program never reads
// them: this file replaces the generated deployment values only in the test build, so the
// program under test pins the fake's throw-away root exactly as the shipped one pins its own.
#include <cstdlib>
#include <string>

#include "admin/platform/client.h"

namespace velkor::admin::platform {

namespace {

std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace

const PlatformDeployment& built_in_deployment() {
  static const PlatformDeployment deployment{env_or_empty("VELKOR_TEST_PLATFORM_ENDPOINT"),
                                             "https://uc.velkor.invalid",
                                             "vk1",
                                             {env_or_empty("VELKOR_TEST_PLATFORM_ROOT")}};
  return deployment;
}

}  // namespace velkor::admin::platform
