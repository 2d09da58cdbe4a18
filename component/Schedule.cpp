#include "Schedule.h"

#include <algorithm>

namespace QVR_AVI {

Schedule::Schedule(Clock::duration period, Clock::time_point start)
    : period_(std::max(period, Clock::duration(1))), start_(start) {}

Schedule::Slot Schedule::Next(Clock::time_point now) {
  std::int64_t slot = next_;
  // The last slot whose start lies no more than half a period before now.
  const auto late = now - (start_ + slot * period_);
  if (late > period_ / 2)
    slot += (late - period_ / 2 + period_ - Clock::duration(1)) / period_;
  const Slot result{slot, start_ + slot * period_, slot - next_};
  next_ = slot + 1;
  return result;
}

void Schedule::Restart(Clock::time_point start) {
  start_ = start;
  next_ = 0;
}

void Schedule::SetPeriod(Clock::duration period, Clock::time_point start) {
  period_ = std::max(period, Clock::duration(1));
  Restart(start);
}

} // namespace QVR_AVI
