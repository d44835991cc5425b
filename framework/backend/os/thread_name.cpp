#include "os/thread_name.h"

#include <pthread.h>

namespace velkor::os {

std::string thread_name_for(std::string_view name) {
  if (name.size() <= kMaxThreadNameBytes) return std::string(name);
  std::size_t cut = kMaxThreadNameBytes;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return std::string(name.substr(0, cut));
}

void set_current_thread_name(std::string_view name) {
  const std::string cut = thread_name_for(name);
  pthread_setname_np(pthread_self(), cut.c_str());
}

std::string current_thread_name() {
  char buffer[64] = {};
  if (pthread_getname_np(pthread_self(), buffer, sizeof buffer) != 0) return {};
  return buffer;
}

}  // namespace velkor::os
