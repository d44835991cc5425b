/*
 * Decodes Brotli-stored assets into strings of exactly their recorded size, and maps asset keys to
 * content types by extension.
 */
#include "console/src/shell/embedded_assets.h"

#include <brotli/decode.h>
#include <fmt/format.h>

#include <array>
#include <utility>

namespace velkor::console {

std::expected<std::string, std::string> decode_asset(const EmbeddedAsset& asset) {
  std::string out(asset.size, '\0');
  std::size_t decoded = out.size();
  // decoded goes in as the buffer's capacity and comes back as the bytes written. Output longer
  // than the buffer fails the call, and shorter output fails the size check.
  const auto result = BrotliDecoderDecompress(
      asset.brotli.size(), reinterpret_cast<const std::uint8_t*>(asset.brotli.data()), &decoded,
      reinterpret_cast<std::uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.size) {
    return std::unexpected(fmt::format("内嵌页面资源损坏: {}", asset.key));
  }
  return out;
}

std::string_view asset_content_type(std::string_view key) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kTypes = {{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".webp", "image/webp"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".txt", "text/plain; charset=utf-8"},
  }};
  // Only the last path segment is matched, so a dot in a folder name, as in "/a.b/c", cannot give
  // a type; that key gets the fallback type.
  const auto slash = key.rfind('/');
  const auto name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  for (const auto& [extension, type] : kTypes) {
    if (name.ends_with(extension)) return type;
  }
  return "application/octet-stream";
}

}  // namespace velkor::console
