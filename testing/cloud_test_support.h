// The fixture of the cloud platform client's tests: a real store in a temporary folder (sealed
// settings under a data-protection key of its own), the fake cloud platform on loopback with a
// throw-away TLS root, and a client whose built-in endpoint is the fake, pinned to that root.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloud/account.h"
#include "cloud/client.h"
#include "host/logs.h"
#include "secretbox/secretbox.h"
#include "store/settings.h"
#include "store/store.h"
#include "testing/fake_cloud_platform.h"
#include "testing/log_capture.h"
#include "testing/scoped.h"

namespace velkor::test {

using nlohmann::json;

inline constexpr std::string_view kUser = "alice";
inline constexpr std::string_view kPassword = "pa ss-w0rd";

class PlatformTest : public ::testing::Test {
 protected:
  PlatformTest() {
    auto opened = store::open_store(dir_.path() / "velkor.db");
    if (!opened) ADD_FAILURE() << opened.error().to_string();
    store_ = *opened;
    fake_.add_account(std::string(kUser), std::string(kPassword),
                      {{"username", std::string(kUser)}, {"id", 7}});
    client_ = make_client();
  }

  // The built-in values of a client whose built-in endpoint is the fake, pinned to its root.
  cloud::PlatformClientOptions options() const {
    cloud::PlatformClientOptions o;
    o.deployment = cloud::PlatformDeployment{fake_.base_url(),
                                             "https://uc.example.test",
                                             std::string(kLabel),
                                             {fake_.root_der_base64()}};
    return o;
  }
  std::shared_ptr<cloud::PlatformClient> make_client() const { return make_client(options()); }
  std::shared_ptr<cloud::PlatformClient> make_client(cloud::PlatformClientOptions o) const {
    return cloud::PlatformClient::create(store_, std::move(o));
  }

  json login() { return cloud::platform_login(*client_, *audit_, kUser, std::string(kPassword)); }

  std::optional<std::string> setting(std::string_view key) {
    return store::get_setting(*store_, key);
  }
  std::optional<std::string> sealed(std::string_view key) {
    return secretbox::get_sealed_setting(*store_, key);
  }
  void set(std::string_view key, std::string_view value) {
    ASSERT_TRUE(store::set_setting(*store_, key, value));
  }

  // Every byte of the database file and its write-ahead log.
  std::string database_bytes() const {
    std::string all;
    for (const char* name : {"velkor.db", "velkor.db-wal"}) {
      std::ifstream in(dir_.path() / name, std::ios::binary);
      all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return all;
  }

  static constexpr std::string_view kLabel = "vk1";

  TempDir dir_;
  ScopedEnv xdg_{"XDG_DATA_HOME", (dir_.path() / "xdg").string()};
  ScopedEnv endpoint_env_{"VELKOR_PLATFORM_ENDPOINT", std::nullopt};
  ScopedEnv uc_env_{"VELKOR_PLATFORM_UC_URL", std::nullopt};
  ScopedEnv ca_file_env_{"VELKOR_PLATFORM_CA_FILE", std::nullopt};
  FakeCloudPlatform fake_{
      FakeCloudPlatform::Options{.label = std::string(kLabel),
                                 .lifetime = std::chrono::seconds(120),
                                 .signature_window = std::chrono::seconds(300)}};
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<host::AuditRing> audit_ = std::make_shared<host::AuditRing>();
  std::shared_ptr<cloud::PlatformClient> client_;
};

}  // namespace velkor::test
