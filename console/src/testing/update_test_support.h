// Update archives for the updater's tests: a ZIP archive of named entries, an executable of a
// given size, and the SHA-256 the update notice names.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zip.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/hex.h"
#include "testing/files.h"
#include "testing/scoped.h"

namespace velkor::test {

inline std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return core::hex_encode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

// A ZIP archive holding `entries` (name, content), compressed.
inline std::string zip_of(const std::vector<std::pair<std::string, std::string>>& entries) {
  velkor::test::TempDir dir;
  const auto path = dir.path() / "a.zip";
  int error = 0;
  zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  EXPECT_NE(zip, nullptr);
  for (const auto& [name, data] : entries) {
    zip_source_t* source = zip_source_buffer(zip, data.data(), data.size(), 0);
    EXPECT_GE(zip_file_add(zip, name.c_str(), source, ZIP_FL_ENC_UTF_8), 0);
  }
  EXPECT_EQ(zip_close(zip), 0);
  return velkor::test::read_file(path);
}

// A shell script of exactly `size` bytes (at least its text): `body`, then "exit 0", then a
// comment that pads it.
inline std::string script_of(std::string_view body, std::size_t size) {
  std::string text = "#!/bin/sh\n" + std::string(body) + "\nexit 0\n#";
  if (text.size() < size) text.resize(size, 'x');
  return text;
}

}  // namespace velkor::test
