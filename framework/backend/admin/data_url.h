// App icons as data URLs.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velkor::admin {

inline constexpr std::size_t kMaxDataUrlFileBytes = 512 * 1024;

// "data:<mime>;base64,<standard Base64 of the file>" for `file` inside `folder`, or "" when
// there is no folder, the text is empty, absolute or climbs out with "..", the file is not a
// regular file (after following links) or cannot be read, or it is larger than
// kMaxDataUrlFileBytes. At most kMaxDataUrlFileBytes + 1 bytes are ever read, so a device or a
// huge file costs nothing. The MIME type comes from the extension (ASCII case ignored): jpg and
// jpeg image/jpeg, gif image/gif, svg image/svg+xml, webp image/webp, anything else image/png.
std::string make_data_url(const std::optional<std::filesystem::path>& folder,
                          std::string_view file);

}  // namespace velkor::admin
