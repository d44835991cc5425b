/*
 * Writes files so that no reader ever sees a partial one. write_new_file creates a fresh file
 * exclusively, forces its mode, writes every byte and fsyncs, removing the file on any failure
 * after it was created. replace_file builds on it with a randomly named sibling that it renames
 * over the target, while place_without_replacing and rename_without_replacing move a finished
 * entry into place only when the name is free. Each successful move ends with an fsync of the
 * destination folder, so that the new name itself survives a crash.
 */
#include "os/file_replace.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/errno_text.h"
#include "core/hex.h"
#include "os/unique_fd.h"

namespace velkor::os {
namespace {

namespace fs = std::filesystem;

// Makes a rename or link in `folder` durable.
void sync_folder(const fs::path& folder) {
  // An empty folder means the path had no parent part, so the current directory is synced. A
  // folder that cannot be opened is skipped: the move has already succeeded by then, and only its
  // durability is left uncertain.
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Eight random bytes become sixteen hex characters. When the random source fails, the process id
// is used instead; O_EXCL in write_new_file still refuses that name if it is already taken.
std::string random_suffix() {
  unsigned char bytes[8];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    return std::to_string(::getpid());
  }
  return core::hex_encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

}  // namespace

std::expected<void, std::string> write_new_file(const fs::path& path, std::string_view bytes,
                                                mode_t mode) {
  // O_EXCL makes an existing file an error instead of truncating it, and O_NOFOLLOW refuses a
  // symbolic link at the name. open applies the umask to `mode`, so the fchmod below is what sets
  // the exact bits.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (fd.get() < 0) return std::unexpected(core::errno_text("open " + path.string(), errno));
  // Captures errno before close and unlink can overwrite it. It is only reached after this call
  // created the file, so the unlink never removes someone else's file.
  auto fail = [&](std::string_view op) {
    int err = errno;
    fd.close();
    ::unlink(path.c_str());
    return std::unexpected(core::errno_text(std::string(op) + " " + path.string(), err));
  };
  if (::fchmod(fd.get(), mode) != 0) return fail("chmod");
  std::size_t done = 0;
  // write may take fewer bytes than asked, so the loop resumes from `done` and retries on EINTR.
  // Empty `bytes` skip the loop and still leave an empty, synced file.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return fail("fsync");
  // close can report a write error that was deferred until then, so its failure also removes the
  // file.
  if (fd.close() != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return std::unexpected(core::errno_text("close " + path.string(), err));
  }
  return {};
}

std::expected<void, std::string> replace_file(const fs::path& target, std::string_view bytes,
                                              mode_t mode) {
  // For example "settings.json" gets "settings.json.tmp.<16 hex digits>". The temporary is in the
  // same folder, so the rename stays on one filesystem and is atomic.
  fs::path temp = target;
  temp += ".tmp." + random_suffix();
  if (auto written = write_new_file(temp, bytes, mode); !written) return written;
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(core::errno_text("rename " + target.string(), err));
  }
  sync_folder(target.parent_path());
  return {};
}

std::expected<Placement, std::string> place_without_replacing(const fs::path& temp,
                                                              const fs::path& target) {
  // link fails with EEXIST instead of replacing when `target` exists, which makes the check and
  // the placement a single step.
  int rc = ::link(temp.c_str(), target.c_str());
  int err = rc == 0 ? 0 : errno;
  if (rc != 0 && (err == EPERM || err == ENOTSUP || err == EOPNOTSUPP || err == ENOSYS)) {
    // Filesystems without hard links: a rename that fails with EEXIST instead of replacing.
    rc = ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
    err = rc == 0 ? 0 : errno;
  }
  ::unlink(temp.c_str());
  if (rc == 0) {
    sync_folder(target.parent_path());
    return Placement::kCreated;
  }
  // EEXIST from either call means another writer placed `target` first.
  if (err == EEXIST) return Placement::kAlreadyExists;
  return std::unexpected(core::errno_text("link " + target.string(), err));
}

std::expected<void, std::string> rename_without_replacing(const fs::path& from,
                                                          const fs::path& to) {
  // Unlike link, this also works for folders, and an existing empty folder at `to` gives EEXIST
  // instead of being replaced.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    return std::unexpected(core::errno_text("rename " + to.string(), errno));
  }
  sync_folder(to.parent_path());
  return {};
}

}  // namespace velkor::os
