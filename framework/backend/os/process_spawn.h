// Starting a program that runs on by itself (a link opener, a helper script): no shell, the
// arguments handed over one by one exactly as given, the child not waited for.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace velkor::os {

// Starts `program`, looked up in PATH as execvp does, with `args` after its name as argv[1..].
// Nothing passes through a shell, so no argument is split, expanded or read as an option of a
// shell. The child starts in a session of its own (a terminal's Ctrl-C to this process does not
// reach it), with the default disposition for every signal, no blocked signals, standard input
// from /dev/null, standard output and error shared with this process and no other descriptor of
// this process (a child that outlives us never holds our sockets, database or folder lock).
//
// Returns once the child runs or could not be started; the error is the system's text
// (strerror) of the failure, a program that is not found included. The child is not waited
// for: a detached thread reaps it when it ends, so it never lingers as a zombie.
std::expected<void, std::string> spawn_detached(std::string_view program,
                                                std::span<const std::string> args);

}  // namespace velkor::os
