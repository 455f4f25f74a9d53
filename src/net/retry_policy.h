#pragma once
// How long to wait before trying a failed request again. Many launchers fail
// together when a server goes away; if they all came back on the same beat
// they would knock it over again as it returns. So the pause grows with each
// failure in a row and is drawn at random inside its bound, and a server that
// says when to come back (Retry-After) is believed, within reason.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <random>

#include "net/http_client.h"

namespace kilnar {

// The first retry always waits this long, as every earlier launcher did.
inline constexpr long long kFirstRetryPauseMs = 1000;
// The bound the pause grows to: 1 s, 2 s, 4 s, ... up to this.
inline constexpr long long kMaxRetryPauseMs = 30000;
// The longest Retry-After believed; a larger (or hostile) value waits this long.
inline constexpr long long kMaxRetryAfterMs = 10 * 60 * 1000;

// A number drawn evenly from [0, bound] (bound >= 0).
using RetryRandom = std::function<long long(long long bound)>;

// The pause before the next attempt after `failures` failed attempts in a row
// (1 for the first failure; values below 1 count as 1). The first pause is
// kFirstRetryPauseMs. After that the bound doubles per failure up to
// kMaxRetryPauseMs, and the pause is drawn from [kFirstRetryPauseMs, bound]:
// full jitter above a floor, since no launcher should ever retry faster than
// the fixed one-second pause did. `retryAfterMs` (what the server asked for,
// see HttpAnswer::RetryAfterMs) raises the pause to at least that, clamped to
// [0, kMaxRetryAfterMs]. A draw outside [0, bound] is clamped into it.
long long RetryPauseMs(int failures, std::optional<long long> retryAfterMs, const RetryRandom& random);

// From now on, for the whole process, every pause is `ms` (clamped to
// [0, kMaxRetryPauseMs]) and Retry-After is not looked at; nothing goes back
// to the growing pause. With 1000 this is the fixed pause of earlier
// launchers, kept for comparisons under load (kilnar-cli's
// KILNAR_RETRY_PAUSE_MS).
void UseFixedRetryPause(std::optional<long long> ms);
std::optional<long long> FixedRetryPauseMs();

// Failures in a row for one retry loop, with the process's random source.
// Thread-safe to use from several loops at once (each has its own object).
class RetryBackoff {
 public:
  // The pause before the next attempt, counting this failure.
  long long NextPauseMs(std::optional<long long> retryAfterMs = std::nullopt);
  // A success: the next failure is again the first.
  void Reset() { m_failures = 0; }
  int Failures() const { return m_failures; }

 private:
  int m_failures = 0;
};

// The longest a pass waits, in all, for the files it must have before it can
// tell whether anything is to be updated (the signed snapshot and its
// signature, "Kilnar.ver"): counted from the start of the first try on,
// tries and pauses alike. No try starts once it is spent, so the whole wait
// ends within it plus one try's own limit (TextFetchLimitMs). Without a
// bound, ten tries each told by a server to come back in kMaxRetryAfterMs
// would keep the player waiting for about an hour and a half per file.
inline constexpr long long kStartupRetryBudgetMs = 2 * 60 * 1000;

// The pause to take before the next try when `elapsedMs` of a retry budget
// of `budgetMs` are gone (counted from the start of the first try: its own
// time is part of the wait); nothing when no try is left and the caller must
// give up now. `pauseMs` is the pause the loop would take (RetryPauseMs,
// Retry-After included); `retryAfterMs` what the server asked, if it did.
// - The budget is spent (elapsedMs >= budgetMs): nothing.
// - The server asked for a pause longer than what is left: nothing. It
//   said it will not serve before then; a try earlier only adds to its
//   load, and waiting for it would pass the bound.
// - Otherwise `pauseMs`, cut to what is left: the last try comes at the
//   bound at the latest.
// Negative figures count as 0.
std::optional<long long> PauseWithinBudget(long long pauseMs, std::optional<long long> retryAfterMs,
                                           long long elapsedMs, long long budgetMs);

// Whether a try after the first may start when `elapsedMs` of a budget of
// `budgetMs` are gone: only while some of it is left. (The first try of a
// budget is always made.) A negative elapsed time counts as 0.
bool TryWithinBudget(long long elapsedMs, long long budgetMs);

// A retry budget shared by several retry loops of one pass: its clock starts
// at the first try begun under it (or, for a loop that never says so, at the
// first pause asked of it). Not thread-safe: one thread's loops.
class RetryBudget {
 public:
  explicit RetryBudget(long long budgetMs = kStartupRetryBudgetMs) : m_budgetMs(budgetMs) {}
  // Called before each try: false when the budget is spent and the caller
  // must give up without trying (see TryWithinBudget).
  bool BeginTry();
  // The pause before the next try (see PauseWithinBudget); nothing when the
  // caller must give up.
  std::optional<long long> NextPauseMs(long long pauseMs, std::optional<long long> retryAfterMs);

 private:
  long long ElapsedMs();

  long long m_budgetMs;
  std::optional<std::chrono::steady_clock::time_point> m_start;
};

// Waits `ms`, looking at the stop check at least every 50 ms. False when the
// stop came (at once, without waiting out the pause).
bool PauseUnlessStopped(long long ms, const StopCheck& stop);

}  // namespace kilnar
