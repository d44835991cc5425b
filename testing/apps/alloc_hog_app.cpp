// A test app in C++ whose event export allocates without bound: it takes memory in 8 MiB
// blocks, touching every byte, until an allocation fails; the std::bad_alloc escapes the export
// and what it took goes with the unwinding.
#include <memory>
#include <vector>

#include "velkor_app.h"

extern "C" {

uint32_t velkor_app_abi_version(void) { return VELKOR_APP_ABI_VERSION; }

int32_t velkor_app_init(const HostApi*, const uint8_t*, size_t) { return 0; }

void velkor_app_on_event(const uint8_t*, size_t) {
  std::vector<std::unique_ptr<char[]>> held;
  for (;;) held.push_back(std::make_unique<char[]>(std::size_t{8} << 20));
}

void velkor_app_shutdown(void) {}
}
