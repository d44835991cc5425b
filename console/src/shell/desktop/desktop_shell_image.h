// The desktop shell's library carried inside the program, and how it is opened from there.
//
// The program never looks for the library on disk: the copy it carries was built with it, so the
// two always match, also right after an online update, which replaces the executable alone. A
// libvelkor_desktop_shell.so lying beside the executable (the layout of older builds, or a build
// output) is ignored; a developer changing the shell rebuilds the program, which takes the new
// library in.
//
// Opening writes the image to an anonymous memory file and opens that through
// /proc/self/fd/<n>. Where no memory file can hold code (a kernel without memfd_create, a system
// that forbids executable memory files, no /proc), the image goes to a file in a new private
// folder (mode 0700) under TMPDIR or /tmp instead, and file and folder are removed once the
// dynamic loader has it, whether it opened or not. Nothing of the image stays on disk, and the
// libraries the shell needs (the toolkit) are found as for any other library.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "os/shared_library.h"

namespace velkor::console {

// The library's bytes, in a read-only section of the program: mapped from the executable's file
// and resident only while read.
std::span<const unsigned char> desktop_shell_image();

enum class ImageFile {
  kMemory,     // an anonymous memory file, else a temporary file
  kTemporary,  // a temporary file
};

// Maps `image` as a library (os::load_library_quiet: every symbol bound at once, kept local)
// from a file named `name` (the memory file's name, seen in /proc/<pid>/maps, or the temporary
// file's). The memory file's descriptor is closed on exec and once the library is mapped. The
// error is the dynamic loader's text, or the failing call with the system's text.
std::expected<os::SharedLibrary, std::string> load_library_image(
    std::span<const unsigned char> image, std::string_view name,
    ImageFile file = ImageFile::kMemory);

}  // namespace velkor::console
