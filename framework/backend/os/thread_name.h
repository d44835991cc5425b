// Names of the current thread as the system shows them (ps, top, debuggers).
#pragma once

#include <string>
#include <string_view>

namespace velkor::os {

// The system keeps at most 15 bytes of a thread's name.
inline constexpr std::size_t kMaxThreadNameBytes = 15;

// `name` cut to at most kMaxThreadNameBytes bytes, at a UTF-8 character boundary.
std::string thread_name_for(std::string_view name);

// Names the calling thread thread_name_for(name). Failures are ignored: a name is cosmetic.
void set_current_thread_name(std::string_view name);

// The calling thread's name as the system holds it.
std::string current_thread_name();

}  // namespace velkor::os
