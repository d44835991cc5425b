#include "os/shared_library.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>

#include "core/fs.h"
#include "os/own_entry.h"
#include "os/unique_fd.h"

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

namespace fs = std::filesystem;

// The folders load_library_copy mapped copies from (as given, and as the dynamic loader may name
// them once links are resolved), each with the folder of the files they were made from. Under
// dl_mutex().
std::map<std::string, fs::path>& copy_folders() {
  static std::map<std::string, fs::path> folders;
  return folders;
}

// The file a mapped path stands for: the file a copy was made from, else the path itself.
fs::path original_of(const std::string& loaded) {
  const fs::path path = fs::path(loaded).lexically_normal();
  std::lock_guard lock(dl_mutex());
  const auto found = copy_folders().find(path.parent_path().string());
  return found == copy_folders().end() ? path : found->second / path.filename();
}

std::string system_failure(std::string_view call, int error) {
  return std::string(call) + " failed: " + std::strerror(error);
}

// A library's name as the dynamic loader looks for one: "libx.so", "libx.so.1".
bool library_name(std::string_view name) {
  return name.ends_with(".so") || name.find(".so.") != std::string_view::npos;
}

// `path` opened for reading without following a link at its name, when what it is passes
// not_own_file: the descriptor, or the reason.
std::expected<int, std::string> open_own_file(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) {
    return std::unexpected(
        core::read_failure_text(path, std::error_code(errno, std::generic_category()), 0));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    return std::unexpected(system_failure("fstat " + path.string(), errno));
  }
  if (auto why = not_own_file(path, info)) return std::unexpected(std::move(*why));
  return fd.release();
}

// The bytes the file open at `from` holds now, into the new file `to`.
std::expected<void, std::string> copy_bytes(int from, const fs::path& to) {
  UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
  if (out.get() < 0) return std::unexpected(system_failure("open " + to.string(), errno));
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const ssize_t got = ::read(from, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(system_failure("read", errno));
    if (got == 0) break;
    for (ssize_t put = 0; put < got;) {
      const ssize_t n =
          ::write(out.get(), buffer.data() + put, static_cast<std::size_t>(got - put));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(system_failure("write " + to.string(), errno));
      put += n;
    }
  }
  if (out.close() != 0) return std::unexpected(system_failure("close " + to.string(), errno));
  return {};
}

// Copies into `copy` the libraries beside `file` that are the program's own, and makes again the
// links of the program's accounts there that lead to a neighbour by its bare name.
void copy_neighbours(const fs::path& file, const fs::path& copy) {
  std::error_code ec;
  for (fs::directory_iterator it(file.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& from = it->path();
    const std::string name = from.filename().string();
    if (name == file.filename().string() || !library_name(name) || is_set_aside_name(name)) {
      continue;
    }
    struct stat named {};
    if (::lstat(from.c_str(), &named) != 0) continue;
    if (S_ISLNK(named.st_mode)) {
      std::error_code read_ec;
      const fs::path target = fs::read_symlink(from, read_ec);
      if (!read_ec && is_program_account(named.st_uid) && !target.has_parent_path() &&
          !target.empty()) {
        (void)::symlink(target.c_str(), (copy / name).c_str());
      }
      continue;
    }
    auto opened = open_own_file(from);
    if (!opened) continue;
    const UniqueFd fd(*opened);
    (void)copy_bytes(fd.get(), copy / name);
  }
}

// Removes the copy folders ("load-*") that loads cut off by the end of a process left.
void remove_left_copies(const fs::path& scratch) {
  std::error_code ec;
  std::vector<fs::path> left;
  for (fs::directory_iterator it(scratch, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with("load-")) left.push_back(it->path());
  }
  for (const auto& folder : left) fs::remove_all(folder, ec);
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

std::expected<SharedLibrary, std::string> load_library_copy(const fs::path& file,
                                                            const fs::path& scratch) {
  auto opened = open_own_file(file);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const UniqueFd source(*opened);
  if (const std::error_code made = core::create_private_folders(scratch); made) {
    return std::unexpected(system_failure("mkdir " + scratch.string(), made.value()));
  }
  remove_left_copies(scratch);
  std::string made = (scratch / "load-XXXXXX").string();
  // mkdtemp makes the folder with mode 0700: nobody else can put a file of theirs into it.
  if (::mkdtemp(made.data()) == nullptr) {
    return std::unexpected(system_failure("mkdtemp " + made, errno));
  }
  const fs::path copy_folder(made);
  const fs::path copy = copy_folder / file.filename();
  auto loaded = [&]() -> std::expected<SharedLibrary, std::string> {
    // Nobody else may be able to take the copy's folder away and put one of theirs in its place.
    const fs::path above = scratch.has_parent_path() ? scratch.parent_path() : fs::path(".");
    if (auto why = not_own_path(above, copy)) return std::unexpected(std::move(*why));
    if (auto copied = copy_bytes(source.get(), copy); !copied)
      return std::unexpected(copied.error());
    copy_neighbours(file, copy_folder);
    const fs::path from = file.parent_path().lexically_normal();
    {
      std::lock_guard lock(dl_mutex());
      // Folders whose copies are no longer mapped are forgotten; names are not reused while a
      // folder exists, so one that is still mapped keeps its entry.
      std::erase_if(copy_folders(), [](const auto& entry) {
        return !std::ranges::any_of(loaded_library_paths(), [&](const std::string& loaded) {
          return fs::path(loaded).lexically_normal().parent_path().string() == entry.first;
        });
      });
      copy_folders().insert_or_assign(copy_folder.lexically_normal().string(), from);
      std::error_code ec;
      const fs::path real = fs::canonical(copy_folder, ec);
      if (!ec) copy_folders().insert_or_assign(real.string(), from);
    }
    return load_library_quiet(copy.string());
  }();
  // The mapping keeps the copies' pages; their names go at once.
  std::error_code ec;
  fs::remove_all(copy_folder, ec);
  return loaded;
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
  {
    std::lock_guard lock(dl_mutex());
    void* handle = ::dlopen(target.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    ::dlerror();
    if (handle != nullptr) {
      ::dlclose(handle);  // the look-up took a reference of its own
      return true;
    }
  }
  const fs::path file = fs::path(target).lexically_normal();
  return std::ranges::any_of(loaded_library_paths(), [&](const std::string& loaded) {
    return original_of(loaded) == file;
  });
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
    const std::filesystem::path file = original_of(loaded);
    auto [r, f] = std::ranges::mismatch(root, file);
    return (r == root.end() || r->empty()) && f != file.end();
  });
}

}  // namespace velkor::os
