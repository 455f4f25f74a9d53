/*
 * Folds samples of (time, bytes so far) into a smoothed rate held in RateState, which each call
 * returns for the caller to pass to the next one; SecondsLeft turns that rate into whole seconds.
 */
#include "update/time_left.h"

#include <cmath>

namespace kilnar {

RateState NextRate(const RateState& state, long long ms, long long bytes) {
  RateState next = state;
  if (state.startMs < 0 || ms < state.windowMs || bytes < state.windowBytes) {
    next = RateState();
    next.startMs = ms;
    next.windowMs = ms;
    next.windowBytes = bytes;
    return next;
  }
  const long long span = ms - state.windowMs;
  // A window shorter than kRateWindowMs leaves the state as it was, so the window keeps growing
  // from its start until it is long enough.
  if (span < kRateWindowMs) return next;
  const double rate = static_cast<double>(bytes - state.windowBytes) * 1000.0 / static_cast<double>(span);
  // Example: 300000 bytes over 600 ms is 500000 B/s; with 400000 before, the result is 400000 *
  // 0.7 + 500000 * 0.3 = 430000.
  next.bytesPerSecond =
      state.bytesPerSecond > 0 ? state.bytesPerSecond * (1.0 - kRateWeight) + rate * kRateWeight : rate;
  next.windowMs = ms;
  next.windowBytes = bytes;
  return next;
}

std::optional<long long> SecondsLeft(const RateState& state, long long ms, long long bytesLeft) {
  if (state.startMs < 0 || ms - state.startMs < kTimeLeftWarmUpMs) return std::nullopt;
  if (bytesLeft <= 0) return 0;
  if (!(state.bytesPerSecond > 0)) return std::nullopt;
  const double seconds = std::ceil(static_cast<double>(bytesLeft) / state.bytesPerSecond);
  // A rate of a few bytes a second would give a number no display can hold.
  if (seconds > 1e9) return std::nullopt;
  return static_cast<long long>(seconds);
}

long long WholeBytesLeft(long long size, long long done, long long bytesAfter) {
  const long long file = size > done ? size - done : 0;
  return bytesAfter > 0 ? file + bytesAfter : file;
}

}  // namespace kilnar
