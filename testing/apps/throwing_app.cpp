// A test app in C++ whose event and UI-action exports let a C++ exception escape.
#include <stdexcept>

#include "velkor_app.h"

extern "C" {

uint32_t velkor_app_abi_version(void) { return VELKOR_APP_ABI_VERSION; }

int32_t velkor_app_init(const HostApi*, const uint8_t*, size_t) { return 0; }

void velkor_app_on_event(const uint8_t*, size_t) { throw std::runtime_error("event refused"); }

void velkor_app_shutdown(void) {}

int32_t velkor_app_on_ui_action(const uint8_t*, size_t, uint8_t*, size_t) {
  throw std::logic_error("action refused");
}
}
