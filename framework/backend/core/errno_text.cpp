/*
 * Turns errno values into text: the generic category's message, optionally prefixed by what failed
 * or followed by the number, plus dedicated texts for running out of file descriptors.
 */
#include "core/errno_text.h"

#include <fmt/format.h>

#include <cerrno>
#include <system_error>

namespace velkor::core {

std::string errno_text(int error) { return std::generic_category().message(error); }

std::string errno_text(std::string_view what, int error) {
  return fmt::format("{}: {}", what, errno_text(error));
}

std::string errno_text_numbered(int error) {
  return fmt::format("{} (os error {})", errno_text(error), error);
}

bool out_of_descriptors(int error_number) {
  return error_number == EMFILE || error_number == ENFILE;
}

std::string open_error_text(int error_number) {
  // EMFILE and ENFILE get their own texts; any other number falls back to errno_text's message.
  if (error_number == EMFILE) return "本进程的文件描述符已用尽（EMFILE）";
  if (error_number == ENFILE) return "系统的文件描述符已用尽（ENFILE）";
  return std::generic_category().message(error_number);
}

}  // namespace velkor::core
