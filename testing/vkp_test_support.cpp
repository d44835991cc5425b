/*
 * Builds ZIP archives byte by byte and reads them back field by field, so package tests can craft
 * archives and check exact header values. build_zip encodes each RawEntry as stored or raw
 * deflate, then writes local headers, a central directory and the end record, and lets a test
 * declare a CRC or size that disagrees with the content. read_zip walks back from the end record
 * through the central directory to each local header and inflates deflated data. make_signer and
 * make_parts create an ed25519 key, hash the manifest and files into a signature block and sign
 * it. resign must run again after the block changes, and entries lays out the manifest first and
 * the signature last.
 */
#include "testing/vkp_test_support.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <zlib.h>

#include <algorithm>
#include <stdexcept>

#include "core/base64.h"
#include "vkp/hash.h"

namespace velkor::test {

namespace fs = std::filesystem;

// Every path under `dir`, relative to it and with a "/" after directories, is sorted so
// comparisons don't depend on listing order. The walk stops at the first error and returns what it
// had gathered.
std::vector<std::string> tree(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string rel = it->path().lexically_relative(dir).string();
    if (it->is_directory()) rel += "/";
    out.push_back(rel);
  }
  std::sort(out.begin(), out.end());
  return out;
}

namespace {

// ZIP fields are little-endian: put16(out, 0x0021) appends 0x21 then 0x00.
void put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}
void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
// at() throws std::out_of_range on a truncated archive rather than reading past the end.
std::uint16_t get16(std::string_view s, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(s.at(at)) |
                                    static_cast<unsigned char>(s.at(at + 1)) << 8);
}
std::uint32_t get32(std::string_view s, std::size_t at) {
  return static_cast<std::uint32_t>(get16(s, at)) | static_cast<std::uint32_t>(get16(s, at + 2))
                                                        << 16;
}

struct Encoded {
  std::string compressed;
  std::uint32_t crc = 0;
  std::uint64_t size = 0;
};

Encoded encode(const RawEntry& e) {
  Encoded out;
  out.crc = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
  // With `zero_fill` set, `data` is ignored and the content is that many NUL bytes, fed from one 1
  // MiB buffer. For example, 2.5 MiB goes in as chunks of 1, 1 and 0.5 MiB, the last one flagged,
  // so a huge entry never needs a buffer of its own size.
  const std::string zeros(e.zero_fill > 0 ? 1 << 20 : 0, '\0');
  auto for_each_chunk = [&](auto&& fn) {
    // Without fill, `data` goes in whole as one chunk marked last, even when it is empty, so
    // deflate still finishes its stream.
    if (e.zero_fill == 0) {
      fn(std::string_view(e.data), true);
      return;
    }
    for (std::uint64_t left = e.zero_fill; left > 0;) {
      const std::uint64_t n = std::min<std::uint64_t>(left, zeros.size());
      left -= n;
      fn(std::string_view(zeros.data(), n), left == 0);
    }
  };
  z_stream z{};
  // Method 8 is raw deflate; window bits of -15 omit the zlib header, as ZIP requires. Every other
  // method stores the bytes unchanged.
  if (e.method == 8 && deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  for_each_chunk([&](std::string_view chunk, bool last) {
    // The CRC and the size cover the uncompressed bytes.
    out.crc = static_cast<std::uint32_t>(crc32(
        out.crc, reinterpret_cast<const Bytef*>(chunk.data()), static_cast<uInt>(chunk.size())));
    out.size += chunk.size();
    if (e.method != 8) {
      out.compressed.append(chunk);
      return;
    }
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk.data()));
    z.avail_in = static_cast<uInt>(chunk.size());
    char buffer[65536];
    int rc;
    do {
      z.next_out = reinterpret_cast<Bytef*>(buffer);
      z.avail_out = sizeof buffer;
      // Draining repeats while the buffer comes back full. On the last chunk it continues until
      // Z_STREAM_END, so the whole final block is written.
      rc = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      out.compressed.append(buffer, sizeof buffer - z.avail_out);
    } while (z.avail_out == 0 || (last && rc != Z_STREAM_END));
  });
  if (e.method == 8) deflateEnd(&z);
  return out;
}

// `size_hint` only reserves space. Any inflate error, including input that ends before the stream
// does, throws after the stream is released.
std::string inflate_raw(std::string_view data, std::size_t size_hint) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) throw std::runtime_error("inflateInit2");
  std::string out;
  out.reserve(size_hint);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  char buffer[65536];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&z);
      throw std::runtime_error("inflate");
    }
    out.append(buffer, sizeof buffer - z.avail_out);
  }
  inflateEnd(&z);
  return out;
}

}  // namespace

std::string build_zip(const std::vector<RawEntry>& entries) {
  std::string archive;
  std::string central;
  for (const auto& e : entries) {
    const Encoded enc = encode(e);
    // The local header's offset is kept for the central entry, which points back to it.
    const std::uint32_t offset = static_cast<std::uint32_t>(archive.size());
    // Overrides let a test declare a CRC or size that disagrees with the content. The compressed
    // size written is always the true one.
    const std::uint32_t crc = e.crc.value_or(enc.crc);
    const std::uint32_t size = e.declared_size.value_or(static_cast<std::uint32_t>(enc.size));
    auto header_fields = [&](std::string& out) {
      put16(out, e.flags);
      put16(out, e.method);
      put16(out, 0x0000);  // time
      put16(out, 0x0021);  // date
      put32(out, crc);
      put32(out, static_cast<std::uint32_t>(enc.compressed.size()));
      put32(out, size);
      put16(out, static_cast<std::uint16_t>(e.name.size()));
      put16(out, 0);  // extra
    };
    put32(archive, 0x04034b50);
    put16(archive, 20);
    header_fields(archive);
    archive += e.name;
    archive += enc.compressed;

    put32(central, 0x02014b50);
    put16(central, 0x0314);  // made by Unix, 2.0
    put16(central, 20);
    header_fields(central);
    put16(central, 0);  // comment
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    // The high 16 bits hold a Unix mode. Names ending in "/" become directories with mode 0755
    // plus the DOS directory bit 0x10; all others become regular files with mode 0644.
    put32(central, e.name.ends_with('/') ? (040755u << 16) | 0x10 : 0100644u << 16);
    put32(central, offset);
    central += e.name;
  }
  const std::uint32_t central_offset = static_cast<std::uint32_t>(archive.size());
  archive += central;
  // The end record holds disk numbers 0, the entry count (for this disk and in total, cut to 16
  // bits), the central directory's size and offset, and a comment length of 0.
  put32(archive, 0x06054b50);
  put16(archive, 0);
  put16(archive, 0);
  put16(archive, static_cast<std::uint16_t>(entries.size()));
  put16(archive, static_cast<std::uint16_t>(entries.size()));
  put32(archive, static_cast<std::uint32_t>(central.size()));
  put32(archive, central_offset);
  put16(archive, 0);
  return archive;
}

RawArchive read_zip(std::string_view bytes) {
  // The last end signature is taken, so a comment containing the signature doesn't mislead the
  // search.
  const std::size_t end = bytes.rfind(std::string_view("PK\x05\x06", 4));
  if (end == std::string_view::npos) throw std::runtime_error("no end record");
  RawArchive archive;
  // In the end record, offset 10 holds the total entry count, offset 16 the central directory
  // offset and offset 20 the comment length.
  const std::uint16_t count = get16(bytes, end + 10);
  std::size_t at = get32(bytes, end + 16);
  archive.comment_length = get16(bytes, end + 20);
  for (std::uint16_t i = 0; i < count; ++i) {
    if (get32(bytes, at) != 0x02014b50) throw std::runtime_error("bad central header");
    RawCentralEntry e;
    e.made_by = get16(bytes, at + 4);
    e.flags = get16(bytes, at + 8);
    e.method = get16(bytes, at + 10);
    e.dos_time = get16(bytes, at + 12);
    e.dos_date = get16(bytes, at + 14);
    e.crc = get32(bytes, at + 16);
    e.compressed_size = get32(bytes, at + 20);
    e.size = get32(bytes, at + 24);
    const std::uint16_t name_length = get16(bytes, at + 28);
    e.extra_length = get16(bytes, at + 30);
    e.comment_length = get16(bytes, at + 32);
    e.external_attributes = get32(bytes, at + 38);
    const std::uint32_t local = get32(bytes, at + 42);
    e.name = std::string(bytes.substr(at + 46, name_length));
    // The next central entry follows the 46 fixed bytes plus this entry's name, extra field and
    // comment.
    at += 46 + name_length + e.extra_length + e.comment_length;

    if (get32(bytes, local) != 0x04034b50) throw std::runtime_error("bad local header");
    e.local_flags = get16(bytes, local + 6);
    e.local_extra_length = get16(bytes, local + 28);
    // Data begins after the local header's own name and extra lengths, which may differ from the
    // central ones.
    const std::size_t data = local + 30 + get16(bytes, local + 26) + e.local_extra_length;
    // The length comes from the central directory; substr clamps it at the end of the bytes.
    const std::string_view stored = bytes.substr(data, e.compressed_size);
    e.content = e.method == 8 ? inflate_raw(stored, e.size) : std::string(stored);
    archive.entries.push_back(std::move(e));
  }
  return archive;
}

// Only this signer's public key is trusted.
vkp::TrustStore TestSigner::trust() const {
  vkp::TrustStore store;
  vkp::trust_store_add_key(store, key.public_key(), "test");
  return store;
}

TestSigner make_signer() {
  auto key = vkp::SigningKey::generate();
  // A failed key generation throws with the library's error text.
  if (!key) throw std::runtime_error(key.error());
  TestSigner signer{std::move(*key), {}, {}};
  signer.key_id = vkp::key_id_for_pubkey(signer.key.public_key());
  signer.pubkey_b64 = core::base64_encode(signer.key.public_key());
  return signer;
}

void PackageParts::resign(const TestSigner& signer) {
  // The signed text is built from the block's manifest hash and file list, so a test that edits
  // them calls this again to keep the signature matching.
  auto signature = signer.key.sign(vkp::build_signed_text(block.manifest_sha256, block.files));
  if (!signature) throw std::runtime_error(signature.error());
  block.signature = core::base64_encode(*signature);
}

std::string PackageParts::block_text() const {
  auto text = vkp::serialize_signature_block(block);
  if (!text) throw std::runtime_error(text.error().display());
  return *text;
}

std::vector<RawEntry> PackageParts::entries() const {
  std::vector<RawEntry> out;
  // The manifest comes first, the files follow in their given order, and the signature comes last.
  // block_text serializes the block as it stands now, so a tampered block stays tampered.
  out.push_back({.name = std::string(vkp::kManifestEntryName), .data = manifest});
  for (const auto& [path, content] : files) out.push_back({.name = path, .data = content});
  out.push_back({.name = std::string(vkp::kSignatureEntryName), .data = block_text()});
  return out;
}

PackageParts make_parts(const TestSigner& signer, std::string manifest,
                        std::vector<std::pair<std::string, std::string>> files) {
  PackageParts parts{std::move(manifest), std::move(files), {}};
  parts.block.algorithm = "ed25519";
  parts.block.key_id = signer.key_id;
  parts.block.pubkey = signer.pubkey_b64;
  // A fixed signing time keeps the serialized block the same from run to run.
  parts.block.signed_at = 1700000000;
  parts.block.manifest_sha256 = vkp::sha256_hex(parts.manifest);
  for (const auto& [path, content] : parts.files) {
    // File hashes are listed in the same order as `files`.
    parts.block.files.push_back({path, vkp::sha256_hex(content)});
  }
  parts.resign(signer);
  return parts;
}

}  // namespace velkor::test
