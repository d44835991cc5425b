// The settings-panel loader over a page of any bytes. The input up to its first NUL byte is the
// page (ui/index.html of an app); the rest is the text of the two files a page may name,
// ui/a.js and ui/s.css. The reply must be one of the documented forms and the finished text
// within its cap.
#include <cstdint>
#include <memory>

#include "admin/settings_panel.h"
#include "host/app_entry.h"
#include "host/app_host.h"
#include "host/app_host_internal.h"
#include "host/logs.h"
#include "testing/fuzz/fuzz_support.h"

namespace {

using namespace velkor;

fuzz::Reach loaded("a page loaded");

struct Panel {
  Panel() {
    const auto root = fuzz::scratch_dir();
    app_dir = root / "apps" / "panel";
    std::filesystem::create_directories(app_dir / "ui");
    host::AppHostOptions options;
    options.data_dir = root / "data";
    options.apps_dir = root / "apps";
    options.dev_dir = root / "dev";
    options.trust_dir = root / "trust";
    options.log_hub = std::make_shared<host::LogHub>();
    host = host::AppHost::create(std::move(options));
    manifest::ManifestFile manifest;
    manifest.name = "panel";
    manifest.settings_ui = "ui/index.html";
    host::AppHostInternals::registry(*host).insert(
        "panel",
        std::make_shared<host::AppEntry>(manifest, false, app_dir, host::AppStatus::running()));
  }
  std::filesystem::path app_dir;
  std::shared_ptr<host::AppHost> host;
};

}  // namespace

// A page at its cap, the NUL, and a file the page names at its cap.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  return velkor::fuzz::use_input_cap(
      argc, argv, velkor::admin::kMaxPanelEntryBytes + 1 + velkor::admin::kMaxPanelResourceBytes);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Panel panel;
  const std::string_view input = fuzz::as_text(data, size);
  const std::size_t nul = input.find('\0');
  const std::string_view page = input.substr(0, nul);
  const std::string_view resource =
      nul == std::string_view::npos ? std::string_view{} : input.substr(nul + 1);
  fuzz::write_file(panel.app_dir / "ui/index.html", page);
  fuzz::write_file(panel.app_dir / "ui/a.js", resource);
  fuzz::write_file(panel.app_dir / "ui/s.css", resource);

  const auto reply = admin::load_settings_panel(*panel.host, "panel");
  if (!reply.is_object() || !reply.contains("ok") || !reply["ok"].is_boolean())
    fuzz::fail("a reply without ok");
  if (reply["ok"].get<bool>()) {
    loaded();
    if (!reply["html"].is_string()) fuzz::fail("an ok reply without html");
    if (reply["html"].get_ref<const std::string&>().size() > admin::kMaxPanelBytes)
      fuzz::fail("a finished page above the cap");
  } else if (!reply["detail"].is_string()) {
    fuzz::fail("a failed reply without detail");
  }

  (void)admin::escape_script_close(page);
  for (const std::string_view name : {"src", "href", "rel"}) {
    if (const auto attr = admin::html_attr_value(page, name)) {
      if (attr->begin > attr->end || attr->end > page.size()) fuzz::fail("attribute span outside");
      (void)admin::is_external_ref(attr->value);
    }
  }
  return 0;
}
