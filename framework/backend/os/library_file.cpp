// Reading a library file's ELF headers for what keeps it mapped after dlclose.
#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "os/shared_library.h"

namespace velkor::os {
namespace {

// A read-only view of a whole file, unmapped on destruction.
class FileView {
 public:
  FileView() = default;
  // Copying is deleted, because two copies would unmap the same region twice.
  FileView(const FileView&) = delete;
  FileView& operator=(const FileView&) = delete;
  ~FileView() {
    if (data_ != nullptr) ::munmap(const_cast<unsigned char*>(data_), size_);
  }

  std::expected<void, std::string> open(const std::string& path) {
    // Non-blocking: a FIFO named as a library must not hang the caller (it is refused below).
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::unexpected(describe(path));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      const std::string why = describe(path);
      ::close(fd);
      return std::unexpected(why);
    }
    // A FIFO, device or folder is refused here, and so is a zero-length file, since mmap cannot
    // map zero bytes.
    if (!S_ISREG(st.st_mode) || st.st_size == 0) {
      ::close(fd);
      return std::unexpected(path + ": not a regular, non-empty file");
    }
    void* data =
        ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    // close may change errno, so the mmap error is saved and put back before describe reads it.
    const int saved = errno;
    ::close(fd);
    if (data == MAP_FAILED) {
      errno = saved;
      return std::unexpected(describe(path));
    }
    data_ = static_cast<const unsigned char*>(data);
    size_ = static_cast<std::size_t>(st.st_size);
    return {};
  }

  // `count` records of `size` bytes at `offset`, or null when they do not lie inside the file.
  const unsigned char* at(std::uint64_t offset, std::uint64_t count, std::uint64_t size) const {
    // Dividing first keeps count * size from overflowing. For example, with size_ = 100 and size =
    // 64, 100 / 64 = 1, so count 2 is refused before any product is computed.
    if (size == 0 || count > size_ / size) return nullptr;
    const std::uint64_t length = count * size;
    // offset is checked against size_ first, so the subtraction `size_ - offset` cannot wrap.
    if (offset > size_ || length > size_ - offset) return nullptr;
    return data_ + offset;
  }

 private:
  static std::string describe(const std::string& path) {
    return path + ": " + std::generic_category().message(errno);
  }

  const unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
};

// memcpy reads a possibly unaligned record without breaking aliasing rules. The caller must
// already have checked the range through FileView::at.
template <class T>
T read_at(const unsigned char* p, std::size_t index = 0) {
  T value;
  std::memcpy(&value, p + index * sizeof(T), sizeof(T));
  return value;
}

}  // namespace

std::expected<LibraryTraits, std::string> inspect_library_file(const std::string& path) {
  FileView file;
  if (auto opened = file.open(path); !opened) return std::unexpected(opened.error());

  // The bytes are only read after at() has confirmed that the file holds a whole Elf64_Ehdr.
  const unsigned char* head = file.at(0, 1, sizeof(Elf64_Ehdr));
  constexpr unsigned char kByteOrder =
      std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB;
  // Only 64-bit files in this machine's byte order pass, because every field below is read as a
  // native integer without byte swapping.
  if (head == nullptr || std::memcmp(head, ELFMAG, SELFMAG) != 0 || head[EI_CLASS] != ELFCLASS64 ||
      head[EI_DATA] != kByteOrder) {
    return std::unexpected(path + ": not a 64-bit ELF file of this machine");
  }
  const auto header = read_at<Elf64_Ehdr>(head);
  LibraryTraits traits;

  // DT_FLAGS_1 from the dynamic segment, the part of the file the loader itself reads.
  if (header.e_phentsize == sizeof(Elf64_Phdr)) {
    if (const unsigned char* phdrs = file.at(header.e_phoff, header.e_phnum, sizeof(Elf64_Phdr))) {
      for (std::size_t i = 0; i < header.e_phnum; ++i) {
        const auto ph = read_at<Elf64_Phdr>(phdrs, i);
        if (ph.p_type != PT_DYNAMIC) continue;
        // The count rounds down, so a partial trailing entry is ignored. A table that runs past
        // the end of the file makes at() return null and skips that segment.
        const std::uint64_t count = ph.p_filesz / sizeof(Elf64_Dyn);
        const unsigned char* dyn = file.at(ph.p_offset, count, sizeof(Elf64_Dyn));
        for (std::size_t k = 0; dyn != nullptr && k < count; ++k) {
          const auto d = read_at<Elf64_Dyn>(dyn, k);
          // DT_NULL ends the dynamic array; any bytes after it are not entries.
          if (d.d_tag == DT_NULL) break;
          if (d.d_tag == DT_FLAGS_1 && (d.d_un.d_val & DF_1_NODELETE) != 0) traits.nodelete = true;
        }
      }
    }
  }

  // Definitions (not references) with unique binding in the dynamic symbol table.
  if (header.e_shentsize == sizeof(Elf64_Shdr)) {
    if (const unsigned char* shdrs = file.at(header.e_shoff, header.e_shnum, sizeof(Elf64_Shdr))) {
      // The scan stops at the first unique definition, since one is enough to set the trait.
      for (std::size_t i = 0; i < header.e_shnum && !traits.gnu_unique; ++i) {
        const auto sh = read_at<Elf64_Shdr>(shdrs, i);
        if (sh.sh_type != SHT_DYNSYM) continue;
        const std::uint64_t count = sh.sh_size / sizeof(Elf64_Sym);
        const unsigned char* syms = file.at(sh.sh_offset, count, sizeof(Elf64_Sym));
        for (std::size_t k = 0; syms != nullptr && k < count; ++k) {
          const auto sym = read_at<Elf64_Sym>(syms, k);
          // A section index other than SHN_UNDEF means that this file defines the symbol, not just
          // refers to it.
          if (ELF64_ST_BIND(sym.st_info) == STB_GNU_UNIQUE && sym.st_shndx != SHN_UNDEF) {
            traits.gnu_unique = true;
            break;
          }
        }
      }
    }
  }
  // Traits that no table set keep their default-constructed values.
  return traits;
}

}  // namespace velkor::os
