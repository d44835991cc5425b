// Failures to open a file or a socket because no file descriptor is left, told apart from the
// others: "couldn't connect" or "unable to open" would send the reader after the wrong cause.
#pragma once

#include <string>

namespace velkor::core {

// True for EMFILE (this process holds as many descriptors as its limit allows) and ENFILE (the
// system's table of open files is full).
bool out_of_descriptors(int error_number);

// The text of a failed open: "本进程的文件描述符已用尽（EMFILE）",
// "系统的文件描述符已用尽（ENFILE）", or the system's text for any other error number.
std::string open_error_text(int error_number);

}  // namespace velkor::core
