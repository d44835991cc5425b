// The one immutable record the console's shells start from: the product's identity and version,
// the content security policy of the pages, the operations the two windows' pages may call, the
// embedded page assets and the default window icon. Built once at start and read-only after.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "console/src/shell/embedded_assets.h"

namespace velkor::console {

// A semantic version: major.minor.patch, with an optional pre-release part after "-" and an
// optional build part after "+".
struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;
  std::string build;

  std::string text() const;
};

// The version written as text; the error names the text when it is not a semantic version
// (numbers without leading zeros; dot-separated parts of [0-9A-Za-z-]).
std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text);

// Pixels of a window icon: `width` x `height`, 4 bytes (RGBA) a pixel, row by row from the top.
struct WindowIcon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const std::uint8_t> rgba;
};

// The content security policy of every HTML page, one line. Styling goes through stylesheets
// and the CSSOM only: neither inline scripts nor inline styles are allowed, and the policy names
// no nonce. Pages reach the program through their own origin ('self').
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; "
    "img-src 'self' data: blob: https:; connect-src 'self'; font-src 'self' data:; "
    "object-src 'none'; base-uri 'none'";

// Apps' settings panels: documents the console page hands to the shell, served under this path
// (followed by a random id) with a policy of their own. The console's frames may load this path
// and nothing else ("frame-src <origin>/__shell/panel/", added by the shell that knows the
// origin). A panel runs its own inline scripts in a sandbox without same-origin access, so it
// reaches neither the console's document, nor the shell object, nor the program: its one way
// out is postMessage to the console page, which forwards calls to its own app only.
inline constexpr std::string_view kPanelDocumentPath = "/__shell/panel/";
inline constexpr std::string_view kPanelContentSecurityPolicy =
    "sandbox allow-scripts; default-src 'none'; script-src 'unsafe-inline'; "
    "style-src 'unsafe-inline'; img-src data: blob: https:; font-src data:; connect-src 'none'; "
    "form-action 'none'; frame-ancestors 'self'; base-uri 'none'";

// The console pages' policy as served from `origin` ("http://127.0.0.1:<port>" and the like):
// `policy` with the panel path as the one frame source.
std::string console_policy_for_origin(std::string_view policy, std::string_view origin);

struct ShellContext {
  std::string product_name;         // "VelkorBot", also the main window's title
  SemanticVersion version;          // the product version, 1.0.4
  std::string identifier;           // reverse-domain identifier of the product
  std::string package_name;         // the console package
  std::string package_description;  // one line
  std::string content_security_policy;
  // The operations the pages of the windows "main" and "float" may call besides the native
  // commands (which every page may invoke), as "<interface>:<operation>"; a shell refuses the
  // others.
  std::vector<std::string> window_permissions;
  std::span<const EmbeddedAsset> assets;
  WindowIcon default_icon;  // 32 x 32, used by every window that sets none

  // The asset stored under `key`, or nullptr.
  const EmbeddedAsset* find_asset(std::string_view key) const;
};

// Builds the context over the embedded asset table. Fails (with the text) only on a product
// version that is not a semantic version, which the program treats as a fatal start-up error.
std::expected<ShellContext, std::string> build_shell_context();

}  // namespace velkor::console
