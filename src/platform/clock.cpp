#include "platform/clock.h"

#include <time.h>

namespace kilnar {
namespace {

class SystemClock final : public WallClock {
 public:
  long long NowSeconds() const override {
    timespec now{};
    // Cannot fail for CLOCK_REALTIME and a valid pointer. Were it to, 0
    // (1970) is the safe answer: every expiry check also holds the clock to
    // the floor of signing times it accepted, so an early time revives
    // nothing.
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return 0;
    return static_cast<long long>(now.tv_sec);
  }
};

}  // namespace

const WallClock& SystemWallClock() {
  static const SystemClock* const clock = new SystemClock();
  return *clock;
}

}  // namespace kilnar
