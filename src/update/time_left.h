#pragma once
// The time left of an update, from the bytes that arrived over time: a rate
// smoothed over half-second windows, so that one stall or one burst does not
// swing the estimate, and shown only once it means something.

#include <optional>

namespace kilnar {

// Data shown before this gives no time left.
inline constexpr long long kTimeLeftWarmUpMs = 2000;
// The rate is measured over windows of at least this long.
inline constexpr long long kRateWindowMs = 500;
// Weight of the newest window in the smoothed rate.
inline constexpr double kRateWeight = 0.3;

struct RateState {
  long long startMs = -1;   // the first sample; -1: none yet
  long long windowMs = 0;   // where the current window started
  long long windowBytes = 0;
  double bytesPerSecond = 0;  // 0: no window finished yet
};

// The state after one more sample: `ms` on a monotonic clock, `bytes` the
// bytes that arrived so far in this run. Samples that go back in time or in
// bytes start the measure again (a new attempt).
RateState NextRate(const RateState& state, long long ms, long long bytes);

// Whole seconds left for `bytesLeft` at the smoothed rate, rounded up;
// nothing before kTimeLeftWarmUpMs of samples or while the rate is 0. Never
// negative: nothing left is 0.
std::optional<long long> SecondsLeft(const RateState& state, long long ms, long long bytesLeft);

// What a time left counts: the rest of the running file (`size` less `done`,
// never below 0) and, when known (`bytesAfter` >= 0), the bytes of the whole
// update that follow it.
long long WholeBytesLeft(long long size, long long done, long long bytesAfter);

// Helper for displays that keep one estimate: NextRate and SecondsLeft.
class TimeLeft {
 public:
  // `bytes`: done in this run; `bytesLeft`: still to come in the whole update
  // when known, else in this file.
  std::optional<long long> Sample(long long ms, long long bytes, long long bytesLeft) {
    m_state = NextRate(m_state, ms, bytes);
    return SecondsLeft(m_state, ms, bytesLeft);
  }
  double BytesPerSecond() const { return m_state.bytesPerSecond; }
  void Reset() { m_state = RateState(); }

 private:
  RateState m_state;
};

}  // namespace kilnar
