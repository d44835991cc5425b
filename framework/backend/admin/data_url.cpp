/*
 * Turns a file named relative to an optional folder into a data URL. The relative text is refused
 * when it is rooted or has a ".." step, the file is read with a byte cap, and mime_for picks the
 * type from the extension before the Base64 text is appended.
 */
#include "admin/data_url.h"

#include "core/base64.h"
#include "core/fs.h"

namespace velkor::admin {
namespace {

std::string_view mime_for(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  // Drops the leading dot, so "i.JPG" gives "JPG". A name without an extension, or a dotfile such
  // as ".png" (whose extension is empty), falls through to image/png.
  if (!ext.empty()) ext.erase(0, 1);
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "gif") return "image/gif";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "webp") return "image/webp";
  return "image/png";
}

}  // namespace

std::string make_data_url(const std::optional<std::filesystem::path>& folder,
                          std::string_view file) {
  if (!folder || file.empty()) return {};
  const std::filesystem::path relative(file);
  if (relative.has_root_path()) return {};
  for (const auto& part : relative) {
    if (part == "..") return {};
  }
  const auto path = *folder / relative;
  const auto bytes = core::read_regular_file_at_most(path, kMaxDataUrlFileBytes);
  if (!bytes) return {};
  const std::string_view mime = mime_for(path);
  const std::string encoded = core::base64_encode(*bytes);
  std::string url;
  // 13 is the length of "data:" (5) plus ";base64," (8).
  url.reserve(mime.size() + encoded.size() + 13);
  url += "data:";
  url += mime;
  url += ";base64,";
  url += encoded;
  return url;
}

}  // namespace velkor::admin
