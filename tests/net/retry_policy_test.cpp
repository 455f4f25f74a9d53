#include "net/retry_policy.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <thread>
#include <chrono>

#include "net/http_answer.h"

namespace kilnar {
namespace {

// Random sources that always draw the same end of the range, or a fixed
// (possibly hostile) number.
const RetryRandom kLowest = [](long long) { return 0LL; };
const RetryRandom kHighest = [](long long bound) { return bound; };
RetryRandom Always(long long value) {
  return [value](long long) { return value; };
}

TEST(RetryPolicy, PauseTable) {
  struct Case {
    const char* name;
    int failures;
    std::optional<long long> retryAfter;
    RetryRandom random;
    long long pause;
  };
  const Case cases[] = {
      // The first retry is the old fixed pause, whatever the draw.
      {"first, lowest draw", 1, std::nullopt, kLowest, 1000},
      {"first, highest draw", 1, std::nullopt, kHighest, 1000},
      {"zero failures count as one", 0, std::nullopt, kHighest, 1000},
      {"negative failures count as one", -5, std::nullopt, kHighest, 1000},
      // Then the bound doubles; the draw lands between the floor and it.
      {"second, lowest", 2, std::nullopt, kLowest, 1000},
      {"second, highest", 2, std::nullopt, kHighest, 2000},
      {"third, highest", 3, std::nullopt, kHighest, 4000},
      {"fifth, highest", 5, std::nullopt, kHighest, 16000},
      {"sixth reaches the cap", 6, std::nullopt, kHighest, 30000},
      {"far later stays at the cap", 1000, std::nullopt, kHighest, 30000},
      {"far later, lowest is the floor", 1000, std::nullopt, kLowest, 1000},
      {"a draw inside the span", 4, std::nullopt, Always(2500), 3500},
      // A random source that misbehaves is clamped into the range.
      {"draw above the bound", 3, std::nullopt, Always(1000000), 4000},
      {"negative draw", 3, std::nullopt, Always(-7), 1000},
      {"no random source: the bound", 3, std::nullopt, RetryRandom(), 4000},
      // Retry-After raises the pause to at least what the server asked.
      {"Retry-After 2 s on the first retry", 1, 2000, kLowest, 2000},
      {"Retry-After below the pause", 4, 500, kHighest, 8000},
      {"Retry-After 0", 1, 0, kLowest, 1000},
      {"negative Retry-After counts as none", 1, -60000, kHighest, 1000},
      {"Retry-After beyond the bound waits 10 min", 1, 3600000, kLowest, 600000},
      {"Retry-After saturated", 1, 1000000000000000LL, kLowest, 600000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RetryPauseMs(c.failures, c.retryAfter, c.random), c.pause);
  }
}

// Every pause the process's own random source draws lies in the documented
// range, and the draws differ (launchers started together spread out).
TEST(RetryPolicy, BackoffDrawsWithinTheRangeAndResets) {
  RetryBackoff backoff;
  EXPECT_EQ(backoff.NextPauseMs(), 1000);
  bool different = false;
  long long last = -1;
  for (int failures = 2; failures <= 40; ++failures) {
    const long long pause = backoff.NextPauseMs();
    const long long bound = failures >= 6 ? 30000 : 1000LL << (failures - 1);
    EXPECT_GE(pause, 1000);
    EXPECT_LE(pause, bound);
    if (failures >= 6 && last >= 0 && pause != last) different = true;
    if (failures >= 6) last = pause;
  }
  EXPECT_TRUE(different);
  backoff.Reset();
  EXPECT_EQ(backoff.Failures(), 0);
  EXPECT_EQ(backoff.NextPauseMs(), 1000);  // a success: the next failure is the first again
}

TEST(RetryPolicy, FixedPauseForComparisons) {
  UseFixedRetryPause(1000);
  RetryBackoff backoff;
  for (int i = 0; i < 10; ++i) EXPECT_EQ(backoff.NextPauseMs(120000), 1000);
  UseFixedRetryPause(-5);
  EXPECT_EQ(backoff.NextPauseMs(), 0);
  UseFixedRetryPause(std::nullopt);
  EXPECT_FALSE(FixedRetryPauseMs());
  backoff.Reset();
  EXPECT_EQ(backoff.NextPauseMs(2000), 2000);
}

// The start-up files' whole wait is bounded: ten tries, each told by the
// server to come back in ten minutes, would otherwise keep Play off for
// about an hour and a half per file.
TEST(RetryPolicy, BudgetTable) {
  constexpr long long kBudget = 120000;
  struct Case {
    const char* name;
    long long pause;
    std::optional<long long> retryAfter;
    long long elapsed;
    std::optional<long long> expected;  // nothing: give up now
  };
  const Case cases[] = {
      {"the first pause, nothing spent", 1000, std::nullopt, 0, 1000},
      {"a pause that fits", 30000, std::nullopt, 60000, 30000},
      {"a pause that ends at the bound", 30000, std::nullopt, 90000, 30000},
      {"our own pause is cut to what is left", 30000, std::nullopt, 110000, 10000},
      {"spent exactly", 1000, std::nullopt, kBudget, std::nullopt},
      {"spent and more", 1000, std::nullopt, kBudget + 5000, std::nullopt},
      {"Retry-After that fits is waited", 60000, 60000, 30000, 60000},
      {"Retry-After up to the bound", 120000, 120000, 0, 120000},
      {"Retry-After 10 min: give up, no try before it", 600000, 600000, 0, std::nullopt},
      {"Retry-After longer than what is left", 20000, 20000, 110000, std::nullopt},
      {"Retry-After 0 is no reason to give up", 1000, 0, 119999, 1},
      {"a hostile Retry-After", 600000, 1000000000000000LL, 0, std::nullopt},
      {"negative Retry-After counts as none", 1000, -60000, 0, 1000},
      {"negative elapsed counts as 0", 1000, std::nullopt, -50, 1000},
      {"negative pause counts as 0", -3, std::nullopt, 0, 0},
      {"no budget: no try after the first", 1000, std::nullopt, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const long long budget = std::string(c.name).rfind("no budget", 0) == 0 ? 0 : kBudget;
    EXPECT_EQ(PauseWithinBudget(c.pause, c.retryAfter, c.elapsed, budget), c.expected);
  }
  // Ten tries with a ten-minute Retry-After each, as a loop asks them of one
  // budget: it gives up at the first.
  RetryBudget shared(kStartupRetryBudgetMs);
  EXPECT_FALSE(shared.NextPauseMs(RetryPauseMs(1, 600000, kLowest), 600000));
  EXPECT_LE(kStartupRetryBudgetMs, 5 * 60 * 1000);
}

// A try after the first starts only while some of the budget is left.
TEST(RetryPolicy, TryWithinBudgetTable) {
  struct Case {
    const char* name;
    long long elapsed, budget;
    bool expected;
  };
  const Case cases[] = {
      {"nothing spent", 0, 120000, true},
      {"some left", 119999, 120000, true},
      {"spent exactly", 120000, 120000, false},
      {"spent and more", 150000, 120000, false},
      {"negative elapsed counts as 0", -5, 120000, true},
      {"no budget", 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TryWithinBudget(c.elapsed, c.budget), c.expected);
  }
}

// The budget's clock starts with the first try, not at the first pause: a
// first try that took the whole budget leaves no pause and no second try.
// The first try of all is made even with no budget.
TEST(RetryPolicy, BudgetCountsTheFirstTry) {
  RetryBudget budget(50);
  EXPECT_TRUE(budget.BeginTry());
  std::this_thread::sleep_for(std::chrono::milliseconds(60));  // the first try's own time
  EXPECT_FALSE(budget.NextPauseMs(1, std::nullopt));
  EXPECT_FALSE(budget.BeginTry());

  RetryBudget none(0);
  EXPECT_TRUE(none.BeginTry());
  EXPECT_FALSE(none.BeginTry());
}

// A text fetch may take 30 s, and one second more for each 64 KiB that
// arrived: a drip ends at 30 s, a large text that keeps coming is not cut.
TEST(TextFetchLimit, Table) {
  struct Case {
    const char* name;
    long long bytes;
    long long expected;
  };
  const Case cases[] = {
      {"nothing arrived", 0, 30000},
      {"a drip's few bytes", 300, 30004},
      {"a full version list", 2047, 30031},
      {"64 KiB", 65536, 31000},
      {"a 1 MiB snapshot", 1 << 20, 46000},
      {"negative counts as 0", -1, 30000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TextFetchLimitMs(c.bytes), c.expected);
  }
}

// The stop check ends a pause at once: a 10-minute pause that is stopped
// after a few looks returns false without waiting it out.
TEST(RetryPolicy, PauseEndsOnStop) {
  int looks = 0;
  EXPECT_FALSE(PauseUnlessStopped(600000, [&looks] { return ++looks >= 3; }));
  EXPECT_EQ(looks, 3);
  EXPECT_FALSE(PauseUnlessStopped(600000, [] { return true; }));
  EXPECT_TRUE(PauseUnlessStopped(0, [] { return false; }));
  EXPECT_TRUE(PauseUnlessStopped(0, StopCheck()));
}

TEST(RetryAfter, ValueTable) {
  const std::string date = "Wed, 16 Dec 2026 12:00:00 GMT";
  const std::time_t serverNow = ParseHttpDate(date);
  ASSERT_GT(serverNow, 0);
  struct Case {
    const char* name;
    std::string value;
    std::string answerDate;
    std::time_t now;
    std::optional<long long> ms;
  };
  const Case cases[] = {
      {"seconds", "2", "", 0, 2000},
      {"zero", "0", "", 0, 0},
      {"large seconds", "86400", "", 0, 86400000},
      {"huge seconds saturate", "99999999999999999999999999", "", 0, 1000000000000000LL},
      {"negative", "-5", "", 0, std::nullopt},
      {"plus sign", "+5", "", 0, std::nullopt},
      {"fraction", "1.5", "", 0, std::nullopt},
      {"trailing text", "5 seconds", "", 0, std::nullopt},
      {"empty", "", "", 0, std::nullopt},
      {"garbage", "soon", "", 0, std::nullopt},
      {"date against the answer's Date", "Wed, 16 Dec 2026 12:00:30 GMT", date, 0, 30000},
      {"date against our clock without a Date", "Wed, 16 Dec 2026 12:00:30 GMT", "", serverNow + 10, 20000},
      {"date in the past", "Wed, 16 Dec 2026 11:00:00 GMT", date, 0, 0},
      {"date far ahead", "Fri, 16 Dec 2095 12:00:00 GMT", date, 0, (ParseHttpDate("Fri, 16 Dec 2095 12:00:00 GMT") - serverNow) * 1000LL},
      {"an unreadable Date falls back to our clock", "Wed, 16 Dec 2026 12:00:05 GMT", "yesterday", serverNow, 5000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseRetryAfterMs(c.value, c.answerDate, c.now), c.ms);
  }
}

// Only a 429 or a 503 asks the client to wait; a redirect's Retry-After is
// forgotten with the rest of that answer.
TEST(RetryAfter, OnlyFor429And503) {
  struct Case {
    std::initializer_list<const char*> lines;
    std::optional<long long> ms;
  };
  const Case cases[] = {
      {{"HTTP/1.1 503 Service Unavailable", "Retry-After: 7"}, 7000},
      {{"HTTP/1.1 429 Too Many Requests", "retry-after:  3 "}, 3000},
      {{"HTTP/1.1 500 Internal Server Error", "Retry-After: 7"}, std::nullopt},
      {{"HTTP/1.1 200 OK", "Retry-After: 7"}, std::nullopt},
      {{"HTTP/1.1 503 Service Unavailable"}, std::nullopt},
      {{"HTTP/1.1 302 Found", "Retry-After: 7", "HTTP/1.1 503 Service Unavailable"}, std::nullopt},
  };
  for (const auto& c : cases) {
    HttpAnswer a;
    for (const char* line : c.lines) a.TakeHeaderLine(line);
    EXPECT_EQ(a.RetryAfterMs(0), c.ms) << *c.lines.begin();
  }
}

}  // namespace
}  // namespace kilnar
