// The player's download controls as pure functions: the speed cap's syntax
// and its stored form, the time left, and the disk-space status.

#include <gtest/gtest.h>

#include <optional>

#include "store/settings_store.h"
#include "support/temp_dir.h"
#include "update/rate_limit.h"
#include "update/status_texts.h"
#include "update/time_left.h"

namespace kilnar {
namespace {

TEST(ParseRate, TakesCurlsSyntax) {
  struct Case {
    const char* text;
    std::optional<long long> bytes;
  };
  const Case cases[] = {
      {"0", 0},
      {"1", 1},
      {"100000", 100000},
      {"200k", 200LL << 10},
      {"200K", 200LL << 10},
      {"2m", 2LL << 20},
      {"2M", 2LL << 20},
      {"1g", 1LL << 30},
      {"3G", 3LL << 30},
      {"0M", 0},
      {"007K", 7LL << 10},
      {"8388608G", 1LL << 53},  // the largest accepted
      // Refused.
      {"", std::nullopt},
      {"K", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"1.5M", std::nullopt},
      {"1,5M", std::nullopt},
      {" 1M", std::nullopt},
      {"1M ", std::nullopt},
      {"1 M", std::nullopt},
      {"1T", std::nullopt},
      {"1KB", std::nullopt},
      {"1MiB", std::nullopt},
      {"0x10", std::nullopt},
      {"8388609G", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"1e6", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseRate(c.text), c.bytes);
  }
}

TEST(StoredRate, ReadsTheDownloadSection) {
  test::TempDir dir;
  SettingsStore store((dir / "config/settings.sqlite3").string(), SettingsStore::IniPathIn((dir / "game").string()));
  EXPECT_EQ(StoredRate(store), 0);  // nothing stored: no cap
  struct Case {
    const char* name;
    std::optional<int> number;
    const char* text;
    long long bytes;
  };
  const Case cases[] = {
      {"a number of bytes", 500000, nullptr, 500000},
      {"a negative number", -5, nullptr, 0},
      {"curl's form", std::nullopt, "2M", 2LL << 20},
      {"lower case", std::nullopt, "512k", 512LL << 10},
      {"garbage", std::nullopt, "fast", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.number)
      ASSERT_TRUE(store.WriteSettingInt(*c.number, kRateSection, kRateKey).ok);
    else
      ASSERT_TRUE(store.WriteSettingText(c.text, kRateSection, kRateKey).ok);
    EXPECT_EQ(StoredRate(store), c.bytes);
  }
}

// Feeds samples (ms, bytes) and reads the time left for `left` bytes at `at`.
std::optional<long long> After(std::initializer_list<std::pair<long long, long long>> samples, long long at,
                               long long left) {
  RateState state;
  for (const auto& [ms, bytes] : samples) state = NextRate(state, ms, bytes);
  return SecondsLeft(state, at, left);
}

TEST(TimeLeft, IsShownOnceMeaningfulAndNeverNegative) {
  struct Case {
    const char* name;
    std::initializer_list<std::pair<long long, long long>> samples;
    long long at;
    long long left;
    std::optional<long long> seconds;
  };
  const Case cases[] = {
      {"no sample", {}, 0, 1000, std::nullopt},
      {"one sample", {{0, 0}}, 5000, 1000, std::nullopt},
      {"steady 1 MB/s, under two seconds", {{0, 0}, {500, 500000}, {1000, 1000000}, {1500, 1500000}}, 1500, 4000000,
       std::nullopt},
      {"steady 1 MB/s", {{0, 0}, {500, 500000}, {1000, 1000000}, {1500, 1500000}, {2000, 2000000}}, 2000, 4000000, 4},
      {"rounded up", {{0, 0}, {1000, 1000000}, {2000, 2000000}}, 2000, 4000001, 5},
      {"nothing left", {{0, 0}, {1000, 1000000}, {2000, 2000000}}, 2000, 0, 0},
      {"more than announced (never negative)", {{0, 0}, {1000, 1000000}, {2000, 2000000}}, 2000, -500, 0},
      {"stalled from the start", {{0, 0}, {1000, 0}, {2000, 0}, {3000, 0}}, 3000, 1000, std::nullopt},
      // 1 MB/s for two windows, then a stall of a second: the smoothed rate
      // drops, but by a part only (0.7 * 0.7 of 1 MB/s + 0.3 * 0).
      {"a stall is smoothed", {{0, 0}, {1000, 1000000}, {2000, 2000000}, {3000, 2000000}}, 3000, 700000, 1},
      // Windows shorter than half a second are not measured on their own.
      {"short windows add up", {{0, 0}, {100, 100000}, {200, 200000}, {600, 600000}, {2000, 2000000}}, 2000, 1000000,
       1},
      // Bytes that go back (a new attempt) start the measure again.
      {"a new attempt starts over", {{0, 0}, {1000, 1000000}, {2000, 2000000}, {2100, 0}}, 3000, 1000, std::nullopt},
      {"time going back starts over", {{5000, 0}, {6000, 1000000}, {7000, 2000000}, {100, 2000000}}, 1000, 1000,
       std::nullopt},
      {"a rate of a byte in ages", {{0, 0}, {1000, 1}, {2000, 2}}, 2000, 1LL << 50, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(After(c.samples, c.at, c.left), c.seconds);
  }
}

// What the time left counts: the running file's rest, and the whole
// update's bytes after it when they are known.
TEST(TimeLeft, CountsTheWholeUpdateWhenKnown) {
  struct Case {
    const char* name;
    long long size, done, bytesAfter, left;
  };
  const Case cases[] = {
      {"this file only: not known after it", 1000, 400, -1, 600},
      {"the last file", 1000, 400, 0, 600},
      {"the files after it", 1000, 400, 5000, 5600},
      {"this file done, more to come", 1000, 1000, 5000, 5000},
      {"more than announced is nothing of this file", 1000, 1500, 5000, 5000},
      {"more than announced, nothing after", 1000, 1500, -1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WholeBytesLeft(c.size, c.done, c.bytesAfter), c.left);
  }
}

TEST(StatusTexts, NoSpaceAndMeasuredSpeed) {
  EXPECT_EQ(texts::NoSpace("0.1.0052", 1), "Недостаточно места на диске (0.1.0052): нужно ещё 1 Kb");
  EXPECT_EQ(texts::NoSpace("0.1.0052", 1025), "Недостаточно места на диске (0.1.0052): нужно ещё 2 Kb");
  EXPECT_EQ(texts::NoSpace("0.1.0052", 10485760), "Недостаточно места на диске (0.1.0052): нужно ещё 10 Mb");
  EXPECT_EQ(texts::NoSpace("0.1.0052", 10485761), "Недостаточно места на диске (0.1.0052): нужно ещё 11 Mb");
  EXPECT_EQ(texts::SpeedText(1370000.0, 245), ", 4 m (1.37Mb/s) ");
  EXPECT_EQ(texts::SpeedText(1370000.0, 61), ", 1 m (1.37Mb/s) ");
  EXPECT_EQ(texts::SpeedText(1370000.0, 60), ", 60 s (1.37Mb/s)");
  EXPECT_EQ(texts::SpeedText(1370000.0, -3), ", 0 s (1.37Mb/s)");
}

}  // namespace
}  // namespace kilnar
