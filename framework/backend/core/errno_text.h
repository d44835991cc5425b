// The texts of failed system calls, in one format: "<what>: <the system's text>", where the
// system's text is strerror's for the error number.
//
//   return std::unexpected(core::errno_text(path.string(), errno));  // "/a/b: No such file..."
#pragma once

#include <string>
#include <string_view>

namespace velkor::core {

// The system's text for the errno value `error` ("No such file or directory").
std::string errno_text(int error);

// "<what>: <the system's text>"; `what` names the file, or the call and the file
// ("rename /a/b").
std::string errno_text(std::string_view what, int error);

// "<the system's text> (os error <n>)", for the texts that carry the number too.
std::string errno_text_numbered(int error);

// Failures to open a file or a socket because no file descriptor is left are told apart from
// the others: "couldn't connect" or "unable to open" would send the reader after the wrong cause.
// True for EMFILE (this process holds as many descriptors as its limit allows) and ENFILE (the
// system's table of open files is full).
bool out_of_descriptors(int error_number);

// The text of a failed open: "本进程的文件描述符已用尽（EMFILE）",
// "系统的文件描述符已用尽（ENFILE）", or the system's text for any other error number.
std::string open_error_text(int error_number);

}  // namespace velkor::core
