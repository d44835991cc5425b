/*
 * Cuts thread names to the system's limit at a UTF-8 boundary, and sets or reads the calling
 * thread's name through pthreads.
 */
#include "os/thread_name.h"

#include <pthread.h>

#include "core/utf8.h"

namespace velkor::os {

std::string thread_name_for(std::string_view name) {
  return std::string(core::utf8_prefix(name, kMaxThreadNameBytes));
}

void set_current_thread_name(std::string_view name) {
  const std::string cut = thread_name_for(name);
  pthread_setname_np(pthread_self(), cut.c_str());
}

std::string current_thread_name() {
  char buffer[64] = {};
  // A failed read gives an empty name.
  if (pthread_getname_np(pthread_self(), buffer, sizeof buffer) != 0) return {};
  return buffer;
}

}  // namespace velkor::os
