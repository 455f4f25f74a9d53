#pragma once
// The wall clock as the launcher's time-bound checks read it: seconds since
// the Unix epoch (UTC). Every expiry check takes its time from a WallClock
// handed to it, never from the system directly, so that a check can be run
// at any moment a caller chooses, and the one place the system's clock is
// read stays here.

namespace kilnar {

class WallClock {
 public:
  virtual ~WallClock() = default;
  // Seconds since the epoch, as this clock tells it now.
  virtual long long NowSeconds() const = 0;
};

// The system's clock (CLOCK_REALTIME): whatever the player or the network
// time service set it to. A process-wide object, never destroyed.
const WallClock& SystemWallClock();

// A clock that tells the time it is given: for a check judged at a set
// moment (a test's, or a replay's).
class FixedWallClock final : public WallClock {
 public:
  explicit FixedWallClock(long long seconds) : m_seconds(seconds) {}
  long long NowSeconds() const override { return m_seconds; }
  void Set(long long seconds) { m_seconds = seconds; }

 private:
  long long m_seconds;
};

}  // namespace kilnar
