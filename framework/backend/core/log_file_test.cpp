/*
 * Tests the daily log file. File names follow the UTC date across a leap day and the epoch. The
 * file switches only at the first write after UTC midnight and appends to an existing file. New
 * files get mode 0600 under a permissive umask. A failed open names the path and the cause.
 * Anything planted at a day's name is refused and receives nothing.
 */
#include "core/log_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <optional>

#include "testing/descriptors.h"
#include "testing/files.h"
#include "testing/scoped.h"

namespace velkor::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// Milliseconds since the Unix epoch for a UTC time point, the form that the clock and
// daily_file_name take.
std::int64_t ms(sys_time<milliseconds> t) { return t.time_since_epoch().count(); }

using velkor::test::TempDir;

TEST(DailyFileTest, NamesByUtcDate) {
  const std::pair<std::int64_t, std::string_view> cases[] = {
      {0, "velkor-console.log.1970-01-01"},
      {ms(sys_days{2024y / February / 29} + 23h + 59min + 59s + 999ms),
       "velkor-console.log.2024-02-29"},
      {ms(sys_days{2024y / March / 1}), "velkor-console.log.2024-03-01"},
      {ms(sys_days{2031y / December / 31} + 12h), "velkor-console.log.2031-12-31"},
  };
  for (const auto& [when, name] : cases) {
    EXPECT_EQ(daily_file_name("velkor-console.log", when), name);
  }
}

TEST(DailyFileTest, SwitchesAtFirstWriteAfterUtcMidnightAndAppends) {
  TempDir dir;
  // One millisecond before UTC midnight of 2024-03-10 and exactly at it, so the switch is tested
  // at its edge.
  const auto before = ms(sys_days{2024y / March / 9} + 23h + 59min + 59s + 999ms);
  const auto after = ms(sys_days{2024y / March / 10});
  { std::ofstream(dir.path() / "app.log.2024-03-09") << "earlier run\n"; }
  core::ManualClock clock(before);
  auto appender = DailyFileAppender::open(dir.path(), "app.log", clock);
  ASSERT_TRUE(appender.has_value()) << appender.error();
  auto& a = **appender;
  EXPECT_EQ(a.current_path(), dir.path() / "app.log.2024-03-09");

  a.write_line("late");
  clock.set(after);  // midnight passes while nothing is written
  // Moving the clock alone switches nothing; the file changes only inside write_line.
  EXPECT_EQ(a.current_path(), dir.path() / "app.log.2024-03-09");
  a.write_line("early");
  EXPECT_EQ(a.current_path(), dir.path() / "app.log.2024-03-10");
  a.write_line("again");
  // Destroying the appender flushes its buffer and closes the file, so the reads below see every
  // line.
  appender->reset();

  EXPECT_EQ(velkor::test::read_file(dir.path() / "app.log.2024-03-09"), "earlier run\nlate\n");
  EXPECT_EQ(velkor::test::read_file(dir.path() / "app.log.2024-03-10"), "early\nagain\n");
}

// Log lines carry message texts and user ids: no other local user may read them.
TEST(DailyFileTest, NewFilesAreTheOwnersAloneWhateverTheUmask) {
  TempDir dir;
  // A 022 umask leaves group and others able to read a file created with default permissions, so
  // the expected 0600 can come only from how the appender opens its files.
  velkor::test::ScopedUmask umask(022);
  core::ManualClock clock(ms(sys_days{2024y / March / 9} + 12h));
  auto appender = DailyFileAppender::open(dir.path(), "app.log", clock);
  ASSERT_TRUE(appender.has_value()) << appender.error();
  (*appender)->write_line("first day");
  clock.set(ms(sys_days{2024y / March / 10} + 12h));
  (*appender)->write_line("second day");
  appender->reset();
  for (const char* name : {"app.log.2024-03-09", "app.log.2024-03-10"}) {
    EXPECT_EQ(velkor::test::mode_bits(dir.path() / name), 0600) << name;
  }
}

TEST(DailyFileTest, AFailedOpenNamesTheFileAndWhy) {
  TempDir dir;
  struct Case {
    const char* name;
    fs::path folder;
    bool out_of_descriptors;
    std::string why;
  };
  const Case cases[] = {
      {"the folder is missing", dir.path() / "missing", false, "No such file or directory"},
      {"no descriptor left", dir.path(), true, "本进程的文件描述符已用尽（EMFILE）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<velkor::test::DescriptorsExhausted> exhausted;
    if (c.out_of_descriptors) {
      exhausted.emplace();
      ASSERT_TRUE(exhausted->active());
    }
    auto appender = DailyFileAppender::open(c.folder, "app.log");
    // Descriptors are given back right after the open, before anything else in the case runs.
    exhausted.reset();
    ASSERT_FALSE(appender.has_value());
    // Only the folder-and-prefix part of the path is checked, since the date in the name comes
    // from the system clock.
    EXPECT_NE(appender.error().find((c.folder / "app.log").string()), std::string::npos)
        << appender.error();
    EXPECT_NE(appender.error().find(c.why), std::string::npos) << appender.error();
  }
}

// Another account that could once write into the log folder plants something at the name of a
// day's file: the log never follows it, at the first open or at the switch to that day.
TEST(DailyFileTest, SomethingPlantedAtTheNameIsRefusedAndNothingReachesIt) {
  for (const auto kind : velkor::test::PlantedAtName::kAll) {
    // Each planted kind is tried at the first open on 2024-03-10 and also at the switch to it from
    // 2024-03-09.
    for (const bool at_midnight : {false, true}) {
      TempDir dir;
      fs::create_directory(dir.path() / "logs");
      fs::create_directory(dir.path() / "outside");
      const velkor::test::PlantedAtName planted(kind, dir.path() / "logs" / "app.log.2024-03-10",
                                                dir.path() / "outside");
      SCOPED_TRACE(planted.label() + (at_midnight ? ", reached at midnight" : ", at the open"));
      core::ManualClock clock(ms(sys_days{2024y / March / (at_midnight ? 9 : 10)} + 12h));
      auto appender = DailyFileAppender::open(dir.path() / "logs", "app.log", clock);
      if (at_midnight) {
        ASSERT_TRUE(appender.has_value()) << appender.error();
        (*appender)->write_line("the day before");
        clock.set(ms(sys_days{2024y / March / 10} + 12h));
        (*appender)->write_line("secret line");
        (*appender)->flush();
        appender->reset();
        // The switch to the planted name fails, so the earlier day's file holds only its own line.
        EXPECT_EQ(velkor::test::read_file(dir.path() / "logs" / "app.log.2024-03-09"),
                  "the day before\n");
      } else {
        ASSERT_FALSE(appender.has_value()) << "opened " << (*appender)->current_path();
        // Symbolic links have their own reason; every other planted kind is refused as not a
        // regular file.
        const auto why = kind == velkor::test::PlantedAtName::Kind::kLinkToFile ||
                                 kind == velkor::test::PlantedAtName::Kind::kLinkToFolder
                             ? "是符号链接，不跟随"
                             : "不是普通文件";
        EXPECT_EQ(appender.error(),
                  (dir.path() / "logs" / "app.log.2024-03-10").string() + ": " + why);
      }
      // reached() must stay empty in every case: the appender has written nothing through the
      // planted entry.
      EXPECT_EQ(planted.reached(), "");
    }
  }
}

}  // namespace
}  // namespace velkor::log
