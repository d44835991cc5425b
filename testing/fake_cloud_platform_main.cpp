// The fake cloud platform as a program of its own, for the browser tests that run the real
// executable in another process:
//
//   velkor_fake_cloud_platform <test apps folder> <lifetime in seconds>
//
// It holds one account ("operator" / "right-password") and a store with the six starter apps
// at version 1.0.0, each a real package signed by a store key made at start: velkor.checkin is
// the check-in test app (it answers "签到帮助" in groups), the others the quiet echo app. Once
// it listens it prints one line
//   FAKE_CLOUD <base url> <test root, Base64 of DER> <store public key, Base64>
// and then takes one JSON command per line on standard input, answering each with one line
// "OK <json>" (or "ERR <text>"):
//   {"op": "publish", "key": K, "version": V, "extra": {...}?}
//       (re)publishes app K at version V, its detail members `extra` merged in
//   {"op": "reply", "method": M, "path": P, "status": S, "body": {...}, "times": n?}
//       answers the next n requests of M + P with that reply
//   {"op": "announcement", "value": {...}}, {"op": "agreements", "value": {...}}
//   {"op": "count", "method": M, "path": P}  -> {"count": n}
// It ends by itself when its lifetime has passed or its standard input closes.
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "testing/fake_cloud_platform.h"
#include "testing/files.h"
#include "vkp/ed25519.h"
#include "vkp/hash.h"
#include "vkp/pack.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using velkor::test::CloudReply;
using velkor::test::FakeCloudPlatform;

struct Starter {
  const char* key;
  const char* name;
  const char* summary;
  const char* category;
  const char* variant;  // the test app library
};

constexpr Starter kStarters[] = {
    {"velkor.group-kit", "群运营基础库", "群成员、群配置与命令解析的公共能力", "基础", "echo"},
    {"velkor.checkin", "群签到", "群内每日签到、连续签到与积分", "群运营", "checkin"},
    {"velkor.welcome", "入群欢迎", "新成员进群时发送欢迎语", "群运营", "echo"},
    {"velkor.keyword-reply", "关键词回复", "按关键词自动回复群消息", "群运营", "echo"},
    {"velkor.scheduler", "定时任务", "按时间表触发群内任务", "基础", "echo"},
    {"velkor.announce", "定时公告", "按时间表向群里发送公告", "工具", "echo"},
};

std::string base64(std::string_view raw) {
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(raw.data()),
                                static_cast<int>(raw.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

class Store {
 public:
  Store(FakeCloudPlatform& fake, fs::path apps_dir, fs::path work, velkor::vkp::SigningKey key)
      : fake_(fake), apps_dir_(std::move(apps_dir)), work_(std::move(work)), key_(std::move(key)) {}

  const velkor::vkp::SigningKey& key() const { return key_; }

  // Packs the starter app `key` at `version` and puts it into the store.
  std::optional<std::string> publish(const std::string& key, const std::string& version,
                                     const json& extra) {
    const Starter* starter = nullptr;
    for (const auto& s : kStarters) {
      if (key == s.key) starter = &s;
    }
    if (starter == nullptr) return "no such starter app";
    const fs::path src = work_ / (key + "-" + version);
    fs::create_directories(src);
    const std::string library = "libvelkor_test_" + std::string(starter->variant) + ".so";
    std::error_code ec;
    fs::copy_file(apps_dir_ / library, src / "app.so", fs::copy_options::overwrite_existing, ec);
    if (ec) return "cannot copy " + library + ": " + ec.message();
    const json manifest = {{"name", key},
                           {"version", version},
                           {"entry", "app.so"},
                           {"subscribe", json::array({"GROUP_AT_MESSAGE_CREATE"})},
                           {"capabilities", json::array({"send"})}};
    std::ofstream(src / "manifest.json", std::ios::trunc) << manifest.dump();
    const fs::path out = work_ / (key + "-" + version + ".vkp");
    if (!velkor::vkp::write_signed_package(src, out, key_)) return "packing failed";
    const std::string bytes = velkor::test::read_file(out);
    json detail = {{"name", starter->name},
                   {"summary", starter->summary},
                   {"description", std::string(starter->summary) + "。"},
                   {"author", "Velkor"},
                   {"category", starter->category},
                   {"version", version},
                   {"sha256", velkor::vkp::sha256_hex(bytes)},
                   {"downloads", 1200},
                   {"size_bytes", bytes.size()},
                   {"published_at", 1'700'000'000},
                   {"usage_md", ""},
                   {"tools", "[]"},
                   {"screenshots", ""}};
    if (extra.is_object()) detail.update(extra);
    fake_.add_store_app(key, std::move(detail), bytes);
    return std::nullopt;
  }

 private:
  FakeCloudPlatform& fake_;
  fs::path apps_dir_;
  fs::path work_;
  velkor::vkp::SigningKey key_;
};

std::string run_command(FakeCloudPlatform& fake, Store& store, const json& command) {
  const std::string op = command.value("op", "");
  if (op == "publish") {
    auto failed = store.publish(command.value("key", ""), command.value("version", "1.0.0"),
                                command.value("extra", json::object()));
    return failed ? "ERR " + *failed : "OK {}";
  }
  if (op == "reply") {
    const int times = command.value("times", 1);
    for (int i = 0; i < times; ++i) {
      fake.on(command.value("method", "GET"), command.value("path", ""),
              CloudReply::json(command.value("status", 200), command.value("body", json::object())));
    }
    return "OK {}";
  }
  if (op == "announcement") {
    fake.set_announcement(command.value("value", json()));
    return "OK {}";
  }
  if (op == "agreements") {
    fake.set_agreements(command.value("value", json()));
    return "OK {}";
  }
  if (op == "count") {
    const auto n = fake.count(command.value("method", "GET"), command.value("path", ""));
    return "OK " + json{{"count", n}}.dump();
  }
  return "ERR unknown op";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: velkor_fake_cloud_platform <test apps folder> <lifetime seconds>\n";
    return 2;
  }
  const fs::path apps_dir = argv[1];
  const auto lifetime = std::chrono::seconds(std::atoi(argv[2]));

  std::string pattern = (fs::temp_directory_path() / "velkor-fake-store-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::cerr << "fake cloud: mkdtemp failed\n";
    return 1;
  }
  const fs::path work = pattern;
  int status = 0;
  {
    auto key = velkor::vkp::SigningKey::generate();
    if (!key) {
      std::cerr << "fake cloud: " << key.error() << "\n";
      return 1;
    }
    FakeCloudPlatform fake(FakeCloudPlatform::Options{.lifetime = lifetime});
    fake.add_account("operator", "right-password", {{"username", "operator"}, {"id", 1}});
    fake.set_announcement(json());
    Store store(fake, apps_dir, work, std::move(*key));
    for (const auto& s : kStarters) {
      if (auto failed = store.publish(s.key, "1.0.0", json::object())) {
        std::cerr << "fake cloud: " << s.key << ": " << *failed << "\n";
        status = 1;
      }
    }
    if (status == 0) {
      std::printf("FAKE_CLOUD %s %s %s\n", fake.base_url().c_str(), fake.root_der_base64().c_str(),
                  base64(store.key().public_key()).c_str());
      std::fflush(stdout);

      // Commands until standard input closes; the lifetime ends the program either way.
      std::thread reader([&] {
        std::string line;
        while (std::getline(std::cin, line)) {
          auto command = json::parse(line, nullptr, false);
          const std::string answer =
              command.is_object() ? run_command(fake, store, command) : "ERR not JSON";
          std::printf("%s\n", answer.c_str());
          std::fflush(stdout);
        }
        std::error_code ec;
        fs::remove_all(work, ec);
        std::_Exit(0);
      });
      reader.detach();
      std::this_thread::sleep_for(lifetime);
    }
  }
  std::error_code ec;
  fs::remove_all(work, ec);
  return status;
}
