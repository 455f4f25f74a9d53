#include "net/retry_policy.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace kilnar {
namespace {

// -1: the growing pause.
std::atomic<long long> g_fixedRetryPauseMs{-1};

// One generator for the process, seeded once from the system: launchers
// started in the same instant still draw different pauses.
long long ProcessRandom(long long bound) {
  static std::mutex mutex;
  static std::mt19937_64 engine{std::random_device{}()};
  std::lock_guard lock(mutex);
  return std::uniform_int_distribution<long long>(0, bound)(engine);
}

}  // namespace

long long RetryPauseMs(int failures, std::optional<long long> retryAfterMs, const RetryRandom& random) {
  long long pause = kFirstRetryPauseMs;
  if (failures > 1) {
    long long bound = kFirstRetryPauseMs;
    for (int i = 1; i < failures && bound < kMaxRetryPauseMs; ++i) bound *= 2;
    bound = std::min(bound, kMaxRetryPauseMs);
    const long long span = bound - kFirstRetryPauseMs;
    const long long drawn = random ? random(span) : span;
    pause = kFirstRetryPauseMs + std::clamp<long long>(drawn, 0, span);
  }
  if (retryAfterMs) pause = std::max(pause, std::clamp<long long>(*retryAfterMs, 0, kMaxRetryAfterMs));
  return pause;
}

void UseFixedRetryPause(std::optional<long long> ms) {
  g_fixedRetryPauseMs = ms ? std::clamp<long long>(*ms, 0, kMaxRetryPauseMs) : -1;
}

std::optional<long long> FixedRetryPauseMs() {
  const long long ms = g_fixedRetryPauseMs;
  return ms < 0 ? std::nullopt : std::optional<long long>(ms);
}

long long RetryBackoff::NextPauseMs(std::optional<long long> retryAfterMs) {
  if (m_failures < 1000) ++m_failures;
  if (const auto fixed = FixedRetryPauseMs()) return *fixed;
  return RetryPauseMs(m_failures, retryAfterMs, ProcessRandom);
}

std::optional<long long> PauseWithinBudget(long long pauseMs, std::optional<long long> retryAfterMs,
                                           long long elapsedMs, long long budgetMs) {
  const long long left = std::max<long long>(0, budgetMs) - std::max<long long>(0, elapsedMs);
  if (left <= 0) return std::nullopt;
  if (retryAfterMs && *retryAfterMs > left) return std::nullopt;
  return std::min(std::max<long long>(0, pauseMs), left);
}

bool TryWithinBudget(long long elapsedMs, long long budgetMs) {
  return std::max<long long>(0, elapsedMs) < budgetMs;
}

long long RetryBudget::ElapsedMs() {
  const auto now = std::chrono::steady_clock::now();
  if (!m_start) m_start = now;
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - *m_start).count();
}

bool RetryBudget::BeginTry() {
  const bool first = !m_start;
  const long long elapsed = ElapsedMs();
  return first || TryWithinBudget(elapsed, m_budgetMs);
}

std::optional<long long> RetryBudget::NextPauseMs(long long pauseMs, std::optional<long long> retryAfterMs) {
  const long long elapsed = ElapsedMs();
  // The fixed pause of earlier launchers does not look at Retry-After.
  return PauseWithinBudget(pauseMs, FixedRetryPauseMs() ? std::nullopt : retryAfterMs, elapsed, m_budgetMs);
}

bool PauseUnlessStopped(long long ms, const StopCheck& stop) {
  constexpr long long kStep = 50;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (stop && stop()) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(kStep)));
  }
}

}  // namespace kilnar
