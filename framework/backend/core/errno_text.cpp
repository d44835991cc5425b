#include "core/errno_text.h"

#include <fmt/format.h>

#include <system_error>

namespace velkor::core {

std::string errno_text(int error) { return std::generic_category().message(error); }

std::string errno_text(std::string_view what, int error) {
  return fmt::format("{}: {}", what, errno_text(error));
}

std::string errno_text_numbered(int error) {
  return fmt::format("{} (os error {})", errno_text(error), error);
}

}  // namespace velkor::core
