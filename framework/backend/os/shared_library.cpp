#include "os/shared_library.h"

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <mutex>

namespace velkor::os {
namespace {

// dlerror() keeps one message per thread but dlopen/dlsym from other threads may race with
// the read in some libc builds; one lock keeps each call and its error text together.
std::mutex& dl_mutex() {
  static std::mutex m;
  return m;
}

std::string failure(std::string_view op) {
  const char* why = ::dlerror();
  if (why == nullptr) return std::string(op) + " failed, but system did not report the error";
  return std::string(op) + " failed: " + why;
}

}  // namespace

SharedLibrary& SharedLibrary::operator=(SharedLibrary&& other) noexcept {
  if (this != &other) {
    reset();
    handle_ = other.handle_;
    other.handle_ = nullptr;
  }
  return *this;
}

void SharedLibrary::reset() {
  if (handle_ == nullptr) return;
  ::dlclose(handle_);
  handle_ = nullptr;
}

std::expected<SharedLibrary, std::string> load_library_quiet(const std::string& path) {
  const std::string target = path.find('/') == std::string::npos ? "./" + path : path;
  std::lock_guard lock(dl_mutex());
  ::dlerror();  // clear an earlier message
  void* handle = ::dlopen(target.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return std::unexpected(failure("dlopen"));
  return SharedLibrary(handle);
}

std::expected<void*, std::string> lookup_symbol(const SharedLibrary& library,
                                                const std::string& name) {
  std::lock_guard lock(dl_mutex());
  ::dlerror();
  void* address = ::dlsym(library.get(), name.c_str());
  if (address == nullptr) return std::unexpected(failure("dlsym"));
  return address;
}

bool library_resident(const std::string& path) {
  const std::string target = path.find('/') == std::string::npos ? "./" + path : path;
  std::lock_guard lock(dl_mutex());
  void* handle = ::dlopen(target.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  ::dlerror();
  if (handle == nullptr) return false;
  ::dlclose(handle);  // the look-up took a reference of its own
  return true;
}

std::vector<std::string> loaded_library_paths() {
  std::vector<std::string> paths;
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* out) {
        if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0') {
          static_cast<std::vector<std::string>*>(out)->emplace_back(info->dlpi_name);
        }
        return 0;
      },
      &paths);
  return paths;
}

bool library_mapped_from(const std::filesystem::path& folder) {
  const std::filesystem::path root = folder.lexically_normal();
  return std::ranges::any_of(loaded_library_paths(), [&](const std::string& loaded) {
    const std::filesystem::path file = std::filesystem::path(loaded).lexically_normal();
    auto [r, f] = std::ranges::mismatch(root, file);
    return (r == root.end() || r->empty()) && f != file.end();
  });
}

}  // namespace velkor::os
