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

}  // namespace velkor::core
