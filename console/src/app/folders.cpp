/*
 * Builds the folder layout by joining fixed names to `root`; webview sits inside the cache folder
 * rather than directly under root.
 */
#include "console/src/app/folders.h"

namespace velkor::console {

Folders Folders::under(const std::filesystem::path& root) {
  Folders f;
  f.root = root;
  f.apps = root / "apps";
  f.dev = root / "dev";
  f.data = root / "data";
  f.logs = root / "logs";
  f.db = root / "db";
  f.trust = root / "trust";
  f.cache = root / "cache";
  f.webview = f.cache / "webview";
  return f;
}

}  // namespace velkor::console
