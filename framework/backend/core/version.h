// The framework's own version, as apps see it (AppInit.framework_version) and as packages'
// minimum framework versions are compared against.
#pragma once

#include <string_view>

namespace velkor::core {

inline constexpr std::string_view kFrameworkVersion = "1.0.4";

}  // namespace velkor::core
