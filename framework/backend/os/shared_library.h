// Shared libraries mapped into the process by path: dlopen(RTLD_NOW | RTLD_LOCAL), dlsym,
// dlclose.
#pragma once

#include <expected>
#include <string>
#include <string_view>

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

// The address of the exported symbol `name`. Errors: "dlsym failed: <system text>", or "dlsym
// failed, but system did not report the error" (an export whose address is null).
std::expected<void*, std::string> lookup_symbol(const SharedLibrary& library,
                                                const std::string& name);

}  // namespace velkor::os
