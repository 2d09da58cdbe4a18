// An absolute schedule of frames: slot k is due at start + k periods, whatever the work of the
// slots before it took, so that a recording's file lasts as long as the recording did. A slot that
// would start more than half a period late is skipped rather than run late, so slots never pile
// up; the caller writes each skipped slot as a repeat of the picture before it.
#pragma once

#include <chrono>
#include <cstdint>

namespace QVR_AVI {

class Schedule {
public:
  using Clock = std::chrono::steady_clock;

  // Slot 0 is due at `start`.
  Schedule(Clock::duration period, Clock::time_point start);

  struct Slot {
    std::int64_t number;
    Clock::time_point due;
    // The slots skipped just before this one because the one before them ended too late.
    std::int64_t skipped;
  };

  // The slot to run next, once the last one (or the start) is done at `now`: the first slot after
  // the last one run that is not more than half a period late.
  Slot Next(Clock::time_point now);
  // Starts again with slot 0 due at `start` (after a pause, or with another period).
  void Restart(Clock::time_point start);
  // Another period: the schedule starts again at `start`.
  void SetPeriod(Clock::duration period, Clock::time_point start);

  Clock::duration Period() const { return period_; }

private:
  Clock::duration period_;
  Clock::time_point start_;
  std::int64_t next_ = 0; // the first slot not yet handed out
};

} // namespace QVR_AVI
