/*
 * Tests the persisted bot form against a real store in a temporary folder, with XDG_DATA_HOME
 * pointed inside it so the sealing key is kept there too. They cover the record text and keys,
 * which stored forms are restored or skipped and why, and that secrets are stored sealed. They
 * also show how a spoiled or missing key is told apart from bad JSON and how deletion markers
 * behave. Finally they check that writers store all or nothing when a setting is refused, and that
 * a process killed mid-change leaves a database that restores a committed state.
 */
#include "admin/bot_config.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/intents.h"
#include "store/settings.h"
#include "testing/admin_test_support.h"
#include "testing/scoped.h"
#include "testing/store_test_support.h"

namespace velkor::admin {
namespace {

namespace fs = std::filesystem;

using velkor::test::ScopedEnv;

// A store in a temporary folder; the per-user sealing key lives there too.
class BotRecords : public ::testing::Test {
 protected:
  // Member initialisers run before this body, so dir_, root_ and xdg_ already exist when the store
  // is opened.
  BotRecords() {
    auto opened = store::open_store(root_ / "velkor.db");
    if (!opened) ADD_FAILURE() << opened.error().to_string();
    store_ = *opened;
  }
  // Writes the value as given, bypassing sealing, the way clear records were stored before.
  void put_raw(const std::string& key, const std::string& value) {
    ASSERT_TRUE(store::set_setting(*store_, key, value));
  }
  std::string raw(const std::string& key) {
    // "<absent>" stands for a missing setting, so an absent key and an empty value compare
    // differently.
    return store::get_setting(*store_, key).value_or("<absent>");
  }

  velkor::test::TempDir dir_;
  fs::path root_ = dir_.path();
  // Kept set for the fixture's life; the sealing key ends up under root_/xdg/velkor, as the key
  // test relies on.
  ScopedEnv xdg_{"XDG_DATA_HOME", (root_ / "xdg").string()};
  std::shared_ptr<store::Store> store_;
};

// All bits set gives every group name, the same result a stored -1 restores to.
std::vector<std::string> all_names() { return core::intent_names(~std::uint64_t{0}); }

TEST(BotOverrideText, IsCompactJsonWithTheThreeKeysInOrder) {
  // The quote in the secret is escaped, and the keys come out in byte order with no spaces.
  EXPECT_EQ(bot_override_text("s\"x", -1, false),
            R"({"app_secret":"s\"x","intents":-1,"sandbox":false})");
  EXPECT_EQ(bot_override_key("  12 "), "bot.override.  12 ");
  EXPECT_EQ(bot_deleted_key("12"), "bot.deleted.12");
}

TEST_F(BotRecords, RestoreReadsEachStoredFormAndSkipsWhatItCannotUse) {
  struct Case {
    std::string key;
    std::string value;
  };
  // Values stored in the clear, as earlier builds wrote them; listed in key order.
  const std::vector<Case> stored = {
      {"bot.override.", R"({"app_secret":"s"})"},  // empty id
      {"bot.override.101", R"({"app_secret":"s1","intents":-1,"sandbox":true})"},
      {"bot.override.102", R"({"app_secret":"s2","intents":1.5,"sandbox":"true"})"},
      {"bot.override.103", R"({"app_secret":"s3","intents":9223372036854775808})"},
      {"bot.override.104", R"({"app_secret":"s4","intents":33554432})"},
      {"bot.override.105", "not json"},
      {"bot.override.106", "[]"},
      {"bot.override.107", R"({"app_secret":5})"},
      {"bot.override.108", R"({"app_secret":""})"},
      {"bot.override.109", R"({"app_secret":"s9","intents":"1"})"},
      {"bot.override.110", R"({"app_secret":"s10"})"},
      {"bot.deleted.110", "0"},  // any value marks the bot deleted
      {"BOT.OVERRIDE.111", R"({"app_secret":"s11"})"},
  };
  // The writes follow the list above, but the listing used by restore returns keys in key order.
  for (const auto& c : stored) put_raw(c.key, c.value);

  const auto restored = restore_bot_configs(*store_);

  // Traced: 101 has -1 and true; 102 has a fraction and the text "true"; 103 has 2^63, beyond
  // int64; 104 has 1 << 25; 109 has a text mask. Left out silently are the empty id, 110 with its
  // marker, and upper-case 111.
  const std::vector<BotConfig> expected = {
      {"101", "s1", all_names(), true},        {"102", "s2", {}, false}, {"103", "s3", {}, false},
      {"104", "s4", {"group_and_c2c"}, false}, {"109", "s9", {}, false},
  };
  EXPECT_EQ(restored.bots, expected);
  // Skips appear in key order: bad JSON, an array, a numeric secret, then an empty one.
  ASSERT_EQ(restored.skipped.size(), 4u);
  const std::vector<std::pair<std::string, std::string_view>> skipped = {
      {"105", kBotRecordNotJson},
      {"106", kBotRecordNoSecret},
      {"107", kBotRecordNoSecret},
      {"108", kBotRecordEmptySecret}};
  for (std::size_t i = 0; i < skipped.size(); ++i) {
    EXPECT_EQ(restored.skipped[i].bot_id, skipped[i].first);
    EXPECT_EQ(restored.skipped[i].reason, skipped[i].second);
  }
}

TEST_F(BotRecords, ASecretIsStoredSealedAndAClearValueIsSealedByTheNextWrite) {
  // A clear value is still restored before anything rewrites it.
  put_raw("bot.override.201", R"({"app_secret":"old-clear-secret","intents":0,"sandbox":false})");
  ASSERT_EQ(restore_bot_configs(*store_).bots,
            (std::vector<BotConfig>{{"201", "old-clear-secret", {}, false}}));

  // 1 << 25 is the mask restored below as "group_and_c2c".
  ASSERT_TRUE(persist_updated_bot(*store_, "201", "new-secret", 1 << 25, true));
  ASSERT_TRUE(persist_created_bot(*store_, "202", "other-secret", 0, false));

  for (const auto& [key, secret] : {std::pair{"bot.override.201", "new-secret"},
                                    std::pair{"bot.override.202", "other-secret"}}) {
    const auto stored = raw(key);
    // Each rewritten record starts with the sealed prefix and never contains its secret in the
    // clear.
    EXPECT_TRUE(stored.starts_with("dpapi:v1:")) << stored;
    EXPECT_EQ(stored.find(secret), std::string::npos) << stored;
  }
  EXPECT_EQ(restore_bot_configs(*store_).bots,
            (std::vector<BotConfig>{{"201", "new-secret", {"group_and_c2c"}, true},
                                    {"202", "other-secret", {}, false}}));
}

// A sealed record that cannot be opened is not called bad JSON: the data-protection key is
// unusable (readable by others, the wrong size) or gone.
TEST_F(BotRecords, ASealedRecordThatCannotBeOpenedIsToldApartFromBadJson) {
  // Bot 501 is stored sealed; bot 502 is clear and not JSON, so the two skip reasons can be
  // compared.
  ASSERT_TRUE(persist_created_bot(*store_, "501", "s", 0, false));
  put_raw("bot.override.502", "not json");
  const fs::path folder = root_ / "xdg" / "velkor";
  const fs::path key = folder / "data-protection.key";
  const fs::path kept = root_ / "kept";
  // The intact key folder is kept aside so that each case starts from a good key.
  fs::copy(folder, kept);
  const struct {
    const char* name;
    std::function<void()> spoil;
  } cases[] = {
      {"a key readable by others",
       [&] { fs::permissions(key, fs::perms::others_read, fs::perm_options::add); }},
      {"a key of the wrong size", [&] { fs::resize_file(key, 31); }},
      {"no key", [&] { fs::remove(key); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder is reset for every case, so the spoils do not add up.
    fs::remove_all(folder);
    fs::copy(kept, folder);
    c.spoil();
    const auto restored = restore_bot_configs(*store_);
    EXPECT_TRUE(restored.bots.empty());
    // Only the sealed record gets the sealed reason; the clear bad value still reports not JSON.
    ASSERT_EQ(restored.skipped.size(), 2u);
    EXPECT_EQ(restored.skipped[0].bot_id, "501");
    EXPECT_EQ(restored.skipped[0].reason, kBotRecordSealed);
    EXPECT_EQ(restored.skipped[1].bot_id, "502");
    EXPECT_EQ(restored.skipped[1].reason, kBotRecordNotJson);
  }
  // With the good key back, the sealed record opens again.
  fs::remove_all(folder);
  fs::copy(kept, folder);
  EXPECT_EQ(restore_bot_configs(*store_).bots, (std::vector<BotConfig>{{"501", "s", {}, false}}));
}

TEST_F(BotRecords, NothingIsWrittenInTheClearWhenSealingIsUnavailable) {
  // With neither variable set, no key location exists, so the create must fail before writing.
  ScopedEnv no_xdg("XDG_DATA_HOME", std::nullopt);
  ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_FALSE(persist_created_bot(*store_, "301", "secret-301", 0, false));
  EXPECT_EQ(raw("bot.override.301"), "<absent>");
}

TEST_F(BotRecords, ABotCreatedAgainAfterItsDeletionIsRestored) {
  ASSERT_TRUE(persist_created_bot(*store_, "401", "s", 0, false));
  // The delete removes the record and leaves the marker "1".
  ASSERT_TRUE(persist_deleted_bot(*store_, "401"));
  EXPECT_EQ(raw("bot.override.401"), "<absent>");
  EXPECT_EQ(raw("bot.deleted.401"), "1");
  EXPECT_TRUE(restore_bot_configs(*store_).bots.empty());

  // A stale override beside the marker (an interrupted delete) is not restored either.
  put_raw("bot.override.401", R"({"app_secret":"stale"})");
  EXPECT_TRUE(restore_bot_configs(*store_).bots.empty());

  // A create clears the marker, and the bot is restored with -1 meaning every group.
  ASSERT_TRUE(persist_created_bot(*store_, "401", "again", -1, false));
  EXPECT_EQ(raw("bot.deleted.401"), "<absent>");
  EXPECT_EQ(restore_bot_configs(*store_).bots,
            (std::vector<BotConfig>{{"401", "again", all_names(), false}}));

  // An update leaves a marker alone.
  put_raw("bot.deleted.402", "1");
  ASSERT_TRUE(persist_updated_bot(*store_, "402", "s", 0, false));
  EXPECT_EQ(raw("bot.deleted.402"), "1");
}

// Each writer stores all of its settings or none: when one write is refused, every bot setting
// stays as it was. Bot 501 was deleted (a marker, no record); bot 502 is configured.
TEST_F(BotRecords, AWriterThatFailsPartWayStoresNothing) {
  using Write = std::expected<void, std::string> (*)(store::Store&);
  // Captureless lambdas convert to this plain function pointer, so all cases share one type.
  const Write create = [](store::Store& s) {
    return persist_created_bot(s, "501", "new", 0, false);
  };
  const Write update = [](store::Store& s) {
    return persist_updated_bot(s, "502", "new", 0, false);
  };
  const Write remove = [](store::Store& s) { return persist_deleted_bot(s, "502"); };
  // Each pair names the setting whose change is refused. The second entries of create and remove
  // fail on their second write, after the first has already run in the transaction.
  const std::pair<const char*, Write> cases[] = {
      {"bot.override.501", create}, {"bot.deleted.501", create}, {"bot.override.502", update},
      {"bot.override.502", remove}, {"bot.deleted.502", remove},
  };
  for (const auto& [refused, write] : cases) {
    SCOPED_TRACE(refused);
    // A fresh store per case, so refusals set up earlier do not carry over.
    velkor::test::TempDir dir;
    auto opened = store::open_store(dir.path() / "velkor.db");
    ASSERT_TRUE(opened);
    store::Store& s = **opened;
    ASSERT_TRUE(store::set_setting(s, "bot.deleted.501", "1"));
    ASSERT_TRUE(persist_updated_bot(s, "502", "old", 0, false));
    const auto before = store::list_settings(s, "bot.");
    ASSERT_TRUE(before);
    // Two bot settings to start with: the marker of 501 and the record of 502.
    ASSERT_EQ(before->size(), 2u);
    test::refuse_setting_changes(s, refused);

    const auto written = write(s);
    ASSERT_FALSE(written);
    // The store error's text comes back unchanged as the writer's error.
    EXPECT_EQ(written.error(), "存储错误: refused " + std::string(refused));
    // The listing matches the one taken before, so the partial first write was not kept.
    EXPECT_EQ(store::list_settings(s, "bot.").value(), *before);
  }
}

// Change `n` of an endless series over four bots: each is created, changed twice and removed
// in turn.
std::expected<void, std::string> bot_change(store::Store& store, std::int64_t n) {
  // n % 4 picks the bot 900..903, and (n / 4) % 4 picks the step. For example, n = 6 updates bot
  // 902 with sandbox true; n = 13 deletes bot 901; n = 16 creates bot 900 again.
  const std::string id = "90" + std::to_string(n % 4);
  const std::string secret = "secret-" + std::to_string(n);
  switch ((n / 4) % 4) {
    case 0:
      return persist_created_bot(store, id, secret, n, false);
    case 3:
      return persist_deleted_bot(store, id);
    default:
      return persist_updated_bot(store, id, secret, n, n % 2 == 0);
  }
}

// The bots a start restores after changes 0..last.
RestoredBots after_changes(std::int64_t last) {
  // Replays the same changes in a fresh store to get the bots a clean run would restore.
  velkor::test::TempDir dir;
  auto opened = store::open_store(dir.path() / "velkor.db");
  EXPECT_TRUE(opened);
  for (std::int64_t n = 0; n <= last; ++n) EXPECT_TRUE(bot_change(**opened, n));
  return restore_bot_configs(**opened);
}

// A process killed with SIGKILL while it changes bots: the next start finds an intact database
// and restores the bots exactly as the last change reported done (or the one under way, when
// its transaction was committed) left them, with no record it has to skip.
TEST_F(BotRecords, KilledWhileChangingBotsTheNextStartRestoresAStoredState) {
  const auto path = root_ / "velkor.db";
  for (const std::int64_t enough : {7, 40, 113}) {
    SCOPED_TRACE("killed after " + std::to_string(enough) + " changes");
    // The fixture's store is released before its database and WAL files are removed.
    store_.reset();
    std::filesystem::remove_all(root_ / "velkor.db");
    std::filesystem::remove(root_ / "velkor.db-wal");
    std::filesystem::remove(root_ / "velkor.db-shm");
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The child runs changes endlessly and reports each index over the pipe only after the change
    // returned success.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      auto store = store::open_store(path);
      // Distinct exit codes mark where the child failed; the parent only accepts death by signal.
      if (!store) ::_exit(2);
      for (std::int64_t n = 0;; ++n) {
        if (!bot_change(**store, n)) ::_exit(3);
        if (::write(fds[1], &n, sizeof n) != static_cast<ssize_t>(sizeof n)) ::_exit(4);
      }
    }
    ::close(fds[1]);
    std::int64_t reported = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Reads reports until enough changes are done or 20 seconds pass.
    while (reported < enough && std::chrono::steady_clock::now() < deadline) {
      pollfd p{.fd = fds[0], .events = POLLIN, .revents = 0};
      // The 100 ms poll timeout lets the deadline be checked while no report arrives.
      if (::poll(&p, 1, 100) <= 0) continue;
      std::int64_t n = 0;
      if (::read(fds[0], &n, sizeof n) != static_cast<ssize_t>(sizeof n)) break;
      reported = n;
    }
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself: " << status;
    // Drains reports still in the pipe; the parent closed its write end, so the read ends once the
    // child is dead.
    for (std::int64_t n = 0; ::read(fds[0], &n, sizeof n) == static_cast<ssize_t>(sizeof n);) {
      reported = n;
    }
    ::close(fds[0]);
    ASSERT_GE(reported, enough);

    auto opened = store::open_store(path);
    ASSERT_TRUE(opened) << opened.error().to_string();
    store_ = *opened;
    // The reopened database must pass SQLite's integrity check.
    EXPECT_EQ(test::query_column(*store_, "PRAGMA integrity_check"), "ok");
    const auto restored = restore_bot_configs(*store_);
    // No skipped record means no torn or unreadable value was left behind.
    EXPECT_TRUE(restored.skipped.empty());
    // The change under way may have committed before it was reported, so either of the two states
    // is accepted.
    const auto done = after_changes(reported);
    const auto next = after_changes(reported + 1);
    EXPECT_TRUE(restored.bots == done.bots || restored.bots == next.bots);
  }
}

}  // namespace
}  // namespace velkor::admin
