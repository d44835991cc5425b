// Shared libraries mapped into the process by path: dlopen(RTLD_NOW | RTLD_LOCAL), dlsym,
// dlclose; and what a library file asks of the dynamic loader that keeps it mapped after dlclose.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::os {

// An owned library handle; the library is closed when the last owner lets go (moves only).
class SharedLibrary {
 public:
  SharedLibrary() = default;
  explicit SharedLibrary(void* handle) : handle_(handle) {}
  SharedLibrary(SharedLibrary&& other) noexcept : handle_(other.handle_) {
    other.handle_ = nullptr;
  }
  SharedLibrary& operator=(SharedLibrary&& other) noexcept;
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;
  ~SharedLibrary() { reset(); }

  void* get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  // Closes the library now (a no-op when empty).
  void reset();
  // Gives up ownership: the library stays mapped for the life of the process.
  void* release() {
    void* h = handle_;
    handle_ = nullptr;
    return h;
  }

 private:
  void* handle_ = nullptr;
};

// Maps the library at `path` with every symbol bound at once and kept local to it. A path
// without "/" is taken relative to the working folder ("./" is put in front), never searched
// for. Errors: "dlopen failed: <system text>", or "dlopen failed, but system did not report the
// error".
std::expected<SharedLibrary, std::string> load_library_quiet(const std::string& path);

// Maps a private copy of the library `file` as load_library_quiet maps a path, so that nothing
// written to `file` afterwards, through whatever descriptor, reaches the code in the process.
// `file` is opened without following a link at its name, and copied only when the descriptor
// passes os::not_own_file (a regular file of one of the program's accounts, with one name,
// closed to others' writing). Each library beside it (a name that ends in ".so" or holds ".so.")
// that passes the same checks is copied too, and a link there that one of the program's accounts
// made to such a neighbour is made again, so that RUNPATH $ORIGIN finds what it found beside
// `file`; any other neighbour is left out. The copies go to a new folder of mode 0700 in
// `scratch` (a folder of the program's own, made when missing), removed with them once the
// dynamic loader is done, whether it mapped the copy or not; what a load cut off by the end of
// the process left in `scratch` is removed first, so calls with one `scratch` must not overlap.
// library_resident and library_mapped_from take a mapped copy for the file it was made from.
// Errors: not_own_file's reason, "<call> failed: <system text>" for the copying, or
// load_library_quiet's.
std::expected<SharedLibrary, std::string> load_library_copy(const std::filesystem::path& file,
                                                            const std::filesystem::path& scratch);

// The address of the exported symbol `name`. Errors: "dlsym failed: <system text>", or "dlsym
// failed, but system did not report the error" (an export whose address is null).
std::expected<void*, std::string> lookup_symbol(const SharedLibrary& library,
                                                const std::string& name);

// True while the file at `path` is mapped in this process (dlopen with RTLD_NOLOAD): loaded
// under that name, or the same file under another name, or a copy of it (load_library_copy). A
// dlopen of `path` would then hand back that mapped file, with its code and state, whatever the
// file holds now; a copy is still running code of `path` that its app may be left holding.
bool library_resident(const std::string& path);

// The paths under which libraries are mapped in this process, as they were given to dlopen
// (the program and the system's own objects included).
std::vector<std::string> loaded_library_paths();

// True while a library mapped under a path inside `folder` (compared by path components after
// lexical normalisation, so "apps/demo2/x.so" is not inside "apps/demo"), or a copy of one such
// library (load_library_copy), is still in the process.
// Moving or deleting such a folder would leave code running from files that are gone, and a
// later load of a library at the same path would get the old mapped copy back.
bool library_mapped_from(const std::filesystem::path& folder);

// Properties of a library file that keep it mapped for the life of the process once loaded.
struct LibraryTraits {
  // It defines STB_GNU_UNIQUE symbols (g++ gives them to statics of inline functions and to
  // static members of templates unless built with -fno-gnu-unique): the system keeps one copy of
  // each such symbol per process, shared by every library defining it, and never unloads the
  // library; RTLD_LOCAL does not separate them.
  bool gnu_unique = false;
  // Its dynamic section sets DF_1_NODELETE (linked with -z nodelete): dlclose never unmaps it.
  bool nodelete = false;
};

// Reads the program headers, dynamic section and dynamic symbol table of the 64-bit ELF file at
// `path` without mapping it as a library (no code of it runs). Errors: the file cannot be read,
// or it is not a 64-bit ELF file of this machine's byte order; dlopen gives the better text for
// those, so callers may leave them to it.
std::expected<LibraryTraits, std::string> inspect_library_file(const std::string& path);

}  // namespace velkor::os
