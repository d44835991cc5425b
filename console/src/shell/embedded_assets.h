// The console pages compiled into the program: every file the page build wrote, stored
// compressed with Brotli (window 2^22). The build generates the table from frontend/dist; the
// running program reads nothing from frontend/.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace velkor::console {

struct EmbeddedAsset {
  std::string_view key;     // the page path with a leading "/": "/index.html", "/assets/..."
  std::string_view brotli;  // the stored bytes
  std::size_t size;         // the decoded size
};

// The generated table, in ascending key order; static data, valid for the life of the process.
std::span<const EmbeddedAsset> embedded_assets();

// The decoded bytes of `asset`, or the error text when the stored bytes do not decode to
// exactly `asset.size` bytes.
std::expected<std::string, std::string> decode_asset(const EmbeddedAsset& asset);

// The content type of an asset by the extension of its key ("application/octet-stream" for
// one not known).
std::string_view asset_content_type(std::string_view key);

}  // namespace velkor::console
