// Test fixtures: a raw ZIP writer and reader that do not use libzip (so archives can lie about
// sizes, carry bad CRCs, encryption flags, other methods, CP437 or duplicate names), a
// temporary folder, whole-file reads and writes, and signed packages built from parts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/files.h"
#include "testing/scoped.h"
#include "vkp/ed25519.h"
#include "vkp/format.h"
#include "vkp/trust.h"

namespace velkor::test {

// Every path below `dir` (relative, '/' separated, folders end in '/'), sorted.
std::vector<std::string> tree(const std::filesystem::path& dir);

struct RawEntry {
  std::string name{};           // stored bytes
  std::string data{};           // uncompressed content
  std::uint64_t zero_fill = 0;  // when set, the content is this many zero bytes (streamed)
  std::uint16_t method = 8;     // 0 stored, 8 Deflate; any other value stores `data` unchanged
  std::uint16_t flags = 0;      // general-purpose bits: 0 encrypted, 11 UTF-8 names
  std::optional<std::uint32_t> declared_size{};  // the uncompressed size put in the headers
  std::optional<std::uint32_t> crc{};            // the CRC-32 put in the headers
};

// A complete archive: local headers with data, central directory, end record.
std::string build_zip(const std::vector<RawEntry>& entries);

struct RawCentralEntry {
  std::string name;
  std::uint16_t made_by = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint16_t dos_time = 0;
  std::uint16_t dos_date = 0;
  std::uint32_t crc = 0;
  std::uint32_t compressed_size = 0;
  std::uint32_t size = 0;
  std::uint32_t external_attributes = 0;
  std::uint16_t extra_length = 0;
  std::uint16_t comment_length = 0;
  std::uint16_t local_flags = 0;
  std::uint16_t local_extra_length = 0;
  std::string content;  // inflated (method 8) or stored content
};

struct RawArchive {
  std::vector<RawCentralEntry> entries;
  std::uint16_t comment_length = 0;
};

// Parses an archive written by any ZIP writer (no ZIP64), inflating Deflate entries.
RawArchive read_zip(std::string_view bytes);

// A signing key made for the test run with its trust store entry.
struct TestSigner {
  vkp::SigningKey key;
  std::string key_id;
  std::string pubkey_b64;
  vkp::TrustStore trust() const;
};
TestSigner make_signer();

// The parts of a package: manifest bytes, app files (path, content) and the signature block
// that signs them with `signer`.
struct PackageParts {
  std::string manifest;
  std::vector<std::pair<std::string, std::string>> files;
  vkp::SignatureBlock block;

  // Re-signs `block` (its manifest digest and files as they are now).
  void resign(const TestSigner& signer);
  std::string block_text() const;
  // manifest.json, the app files in order, signature.json.
  std::vector<RawEntry> entries() const;
};
PackageParts make_parts(const TestSigner& signer, std::string manifest,
                        std::vector<std::pair<std::string, std::string>> files);

}  // namespace velkor::test
