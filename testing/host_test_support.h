// Helpers for tests of the app host and its users (installation, start-up): a host over a temp
// folder with a real store, copies of the test app libraries, a log recorder and a handle on an
// app's test controls.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "host/app_host.h"
#include "host/apps.h"
#include "host/logs.h"
#include "host_calls/request_handling.h"
#include "proto/codec.h"
#include "store/store.h"
#include "testing/apps/test_app_control.h"
#include "testing/eventually.h"
#include "testing/ffi_runtime_test_support.h"
#include "testing/files.h"
#include "testing/scoped.h"

namespace velkor::test {

namespace fs = std::filesystem;

// The folder of the built test app libraries (libvelkor_test_<variant>.so).
inline fs::path test_apps_dir() { return VELKOR_TEST_APPS_DIR; }
inline fs::path test_app_library(std::string_view variant) {
  return test_apps_dir() / ("libvelkor_test_" + std::string(variant) + ".so");
}

struct LoggedRecord {
  log::Level level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;

  std::string field(std::string_view name) const {
    for (const auto& [k, v] : fields) {
      if (k == name) return v;
    }
    return {};
  }
};

// Installs itself as the process logger for its lifetime and keeps every record.
class LogRecorder final : public log::Logger {
 public:
  static std::shared_ptr<LogRecorder> install() {
    auto recorder = std::shared_ptr<LogRecorder>(new LogRecorder());
    recorder->previous_ = log::set_logger(recorder);
    return recorder;
  }
  void uninstall() { log::set_logger(previous_); }

  bool enabled(log::Level, std::string_view) const override { return true; }
  void log(const log::Record& record) override {
    LoggedRecord copy{record.level, record.target, record.message, {}};
    for (const auto& f : record.fields) copy.fields.emplace_back(f.name, f.value.to_string());
    std::lock_guard lock(mutex_);
    records_.push_back(std::move(copy));
  }

  std::vector<LoggedRecord> with_message(std::string_view message) const {
    std::lock_guard lock(mutex_);
    std::vector<LoggedRecord> out;
    for (const auto& r : records_) {
      if (r.message == message) out.push_back(r);
    }
    return out;
  }

 private:
  LogRecorder() = default;
  mutable std::mutex mutex_;
  std::vector<LoggedRecord> records_;
  std::shared_ptr<log::Logger> previous_;
};

// The test controls of one loaded copy of a test app (see testing/apps/test_app_control.h).
// Holding it keeps the copy mapped.
class AppControls {
 public:
  explicit AppControls(const fs::path& library) {
    handle_ = dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle_ == nullptr) return;
    count_ = reinterpret_cast<TestAppCountFn>(dlsym(handle_, "test_app_count"));
    text_ = reinterpret_cast<TestAppTextFn>(dlsym(handle_, "test_app_text"));
    text_copy_ = reinterpret_cast<TestAppTextCopyFn>(dlsym(handle_, "test_app_text_copy"));
    hold_ = reinterpret_cast<TestAppHoldFn>(dlsym(handle_, "test_app_hold"));
  }
  ~AppControls() {
    if (handle_ != nullptr) dlclose(handle_);
  }
  AppControls(const AppControls&) = delete;
  AppControls& operator=(const AppControls&) = delete;

  // False when the copy is not mapped (it was never loaded, or already released).
  bool ok() const { return handle_ != nullptr && count_ != nullptr; }
  int count(TestAppCounter which) const { return count_(which); }
  // Read under the app's lock of its texts, so a test may poll a text while the app runs.
  std::string text(TestAppText which) const {
    if (text_copy_ == nullptr) return text_(which);
    char out[512];
    const std::size_t len = text_copy_(which, out, sizeof out);
    return std::string(out, len);
  }
  void hold(bool on) const { hold_(on ? 1 : 0); }

 private:
  void* handle_ = nullptr;
  TestAppCountFn count_ = nullptr;
  TestAppTextFn text_ = nullptr;
  TestAppTextCopyFn text_copy_ = nullptr;
  TestAppHoldFn hold_ = nullptr;
};

// True while the library at `path` is mapped in this process.
inline bool library_mapped(const fs::path& path) {
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (h == nullptr) return false;
  dlclose(h);
  return true;
}

// A fresh root folder (data, apps, dev, trust), a store, a log hub, an audit ring and a host
// serving the bots A and B.
class HostTest : public ::testing::Test {
 protected:
  HostTest() {
    for (const char* sub : {"data", "apps", "dev", "trust", "db"})
      fs::create_directories(root_ / sub);
    auto store = store::open_store(root_ / "db" / "velkor.db");
    if (!store) ADD_FAILURE() << store.error().to_string();
    store_ = *store;
    hub_ = std::make_shared<host::LogHub>();
    audit_ = std::make_shared<host::AuditRing>();
    log_ = LogRecorder::install();
    host_ = make_host(std::chrono::seconds(20));
  }
  ~HostTest() override {
    // Unloading closes the event queues, so no event thread outlives the test.
    for (const auto& entry : host_->list_apps()) (void)host::unload_app(*host_, entry->name());
    // The apps' request contexts keep the store for the life of the process: closed here, as
    // the program's exit does, so that its threads are gone before the process ends.
    store_->close();
    log_->uninstall();
  }

  // `data_dir`: the apps' data folder, <root>/data when empty.
  std::shared_ptr<host::AppHost> make_host(std::chrono::milliseconds shutdown_grace,
                                           const fs::path& data_dir = {}) {
    host::AppHostOptions options;
    options.data_dir = data_dir.empty() ? root_ / "data" : data_dir;
    options.apps_dir = root_ / "apps";
    options.dev_dir = root_ / "dev";
    options.trust_dir = root_ / "trust";
    options.bot_ids = [this] {
      std::lock_guard lock(bots_mutex_);
      return bots_;
    };
    options.store = store_;
    options.log_hub = hub_;
    options.audit = audit_;
    options.shutdown_grace = shutdown_grace;
    // Without the platform: requests that need it fail with 1003.
    host_calls::AppRequestOptions requests;
    requests.runtime = requests_runtime_.get();
    options.app_requests = host_calls::make_app_requests(std::move(requests));
    return host::AppHost::create(std::move(options));
  }

  // An app folder <parent>/<folder_name> holding a copy of the test app `variant` as
  // <library_name> and a manifest made of `manifest_json` (a JSON object text).
  fs::path make_app_folder(const fs::path& folder, std::string_view variant,
                           std::string_view library_name, std::string_view manifest_json) {
    fs::create_directories(folder);
    if (!variant.empty()) {
      fs::copy_file(test_app_library(variant), folder / library_name,
                    fs::copy_options::overwrite_existing);
    }
    write_file(folder / "manifest.json", manifest_json);
    return folder;
  }

  // The usual app: <apps>/<name>/<name>.so from `variant`, subscribing to `subscribe` (a JSON
  // array text).
  fs::path make_app(std::string_view name, std::string_view variant = "echo",
                    std::string_view subscribe = R"(["GROUP_AT_MESSAGE_CREATE"])",
                    std::string_view extra = "") {
    const std::string manifest = "{\"name\": \"" + std::string(name) +
                                 "\", \"subscribe\": " + std::string(subscribe) +
                                 std::string(extra) + "}";
    return make_app_folder(root_ / "apps" / std::string(name), variant, std::string(name) + ".so",
                           manifest);
  }

  static fs::path library_of(const fs::path& folder, std::string_view name) {
    return folder / (std::string(name) + ".so");
  }

  velkor::test::OwnedFfiRuntime requests_runtime_;  // goes last: the apps' contexts use it
  velkor::test::TempDir dir_;
  fs::path root_ = dir_.path();
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<host::LogHub> hub_;
  std::shared_ptr<host::AuditRing> audit_;
  std::shared_ptr<LogRecorder> log_;
  std::mutex bots_mutex_;
  std::vector<std::string> bots_{"A", "B"};
  std::shared_ptr<host::AppHost> host_;
};

// An event of `type` for `bot` with the id `id`, carried as a group message.
inline ::velkor::app::v2::AppEvent group_event(::velkor::app::v2::EventType type, std::string bot,
                                               std::string id) {
  ::velkor::app::v2::AppEvent event;
  event.set_id(std::move(id));
  event.set_type(type);
  event.set_ts(1700000000000);
  event.mutable_group_message_event()->set_bot_id(std::move(bot));
  return event;
}

}  // namespace velkor::test
