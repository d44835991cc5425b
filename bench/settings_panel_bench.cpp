// GET /api/apps/ui's work (load_settings_panel) on an entry page of 1 MiB, the largest allowed,
// made of tags: links that are not style sheets, inline scripts, and local style sheets and
// scripts that are inlined. The page is searched once from start to end and each file it names
// is read once, so the time follows the page's size. Target: well under a second per page
// (about 10 ms here; the search that started again at every tag took 14 s for the links).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "admin/settings_panel.h"
#include "host/app_entry.h"
#include "host/app_host.h"
#include "host/app_host_internal.h"
#include "host/logs.h"
#include "store/store.h"

namespace velkor::admin {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  std::abort();
}

struct PanelFixture {
  PanelFixture() {
    std::string pattern = (fs::temp_directory_path() / "velkor-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) die("mkdtemp failed");
    root = pattern;
    auto opened = store::open_store(root / "velkor.db");
    if (!opened) die(opened.error().to_string());
    host::AppHostOptions options;
    options.data_dir = root / "data";
    options.apps_dir = root / "apps";
    options.dev_dir = root / "dev";
    options.trust_dir = root / "trust";
    options.bot_ids = [] { return std::vector<std::string>{}; };
    options.store = *opened;
    options.log_hub = std::make_shared<host::LogHub>();
    options.audit = std::make_shared<host::AuditRing>();
    host = host::AppHost::create(std::move(options));
    app = root / "apps" / "panel";
    fs::create_directories(app);
    std::ofstream(app / "a.css") << "p{color:red}";
    std::ofstream(app / "a.js") << "f();";
    manifest::ManifestFile manifest;
    manifest.name = "panel";
    manifest.settings_ui = "index.html";
    host::AppHostInternals::registry(*host).insert(
        "panel",
        std::make_shared<host::AppEntry>(manifest, false, app, host::AppStatus::running()));
  }
  ~PanelFixture() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // Writes the entry page: `tag` repeated up to 1 MiB.
  void page_of(const std::string& tag) {
    std::string page;
    while (page.size() + tag.size() <= kMaxPanelEntryBytes) page += tag;
    std::ofstream(app / "index.html", std::ios::binary | std::ios::trunc) << page;
  }

  fs::path root;
  fs::path app;
  std::shared_ptr<host::AppHost> host;
};

void run(benchmark::State& state, const std::string& tag) {
  PanelFixture f;
  f.page_of(tag);
  for (auto _ : state) {
    const auto reply = load_settings_panel(*f.host, "panel");
    if (!reply.value("ok", false)) die(reply.dump());
    benchmark::DoNotOptimize(reply);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMaxPanelEntryBytes));
}

void BM_LinksThatAreNotStyleSheets(benchmark::State& state) {
  run(state, R"(<link rel="icon" href="i.png">)");
}
void BM_InlineScripts(benchmark::State& state) { run(state, "<script>f()</script>"); }
void BM_StyleSheetsInlined(benchmark::State& state) {
  run(state, R"(<link rel="stylesheet" href="a.css">)");
}
void BM_ScriptsInlined(benchmark::State& state) { run(state, R"(<script src="a.js"></script>)"); }

BENCHMARK(BM_LinksThatAreNotStyleSheets)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InlineScripts)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StyleSheetsInlined)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScriptsInlined)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velkor::admin

BENCHMARK_MAIN();
