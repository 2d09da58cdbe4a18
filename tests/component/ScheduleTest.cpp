#include "Schedule.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

using QVR_AVI::Schedule;
using namespace std::chrono_literals;

// Each slot is asked for when the one before ended `done` after the start; what it answers.
TEST(Schedule, SlotsKeepTheirTimesAndOnlyThoseMoreThanHalfAPeriodLateAreSkipped) {
  struct Step {
    Schedule::Clock::duration done; // since the start, when the next slot is asked for
    std::int64_t slot, skipped;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"on time", {{0ms, 0, 0}, {5ms, 1, 0}, {105ms, 2, 0}, {230ms, 3, 0}}},
      // Slot 1 is due at 100 ms: at 149 ms it still runs, at 151 ms it is skipped.
      {"late by less than half", {{0ms, 0, 0}, {149ms, 1, 0}, {160ms, 2, 0}}},
      {"late by more than half", {{0ms, 0, 0}, {151ms, 2, 1}, {210ms, 3, 0}}},
      {"a long stall", {{0ms, 0, 0}, {1020ms, 10, 9}, {1060ms, 11, 0}}},
      {"exactly half", {{0ms, 0, 0}, {150ms, 1, 0}}},
  };
  const auto start = Schedule::Clock::time_point() + 1h;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Schedule schedule(100ms, start);
    for (const Step& step : c.steps) {
      const Schedule::Slot slot = schedule.Next(start + step.done);
      EXPECT_EQ(slot.number, step.slot) << "at " << step.done.count();
      EXPECT_EQ(slot.skipped, step.skipped) << "at " << step.done.count();
      EXPECT_EQ(slot.due, start + slot.number * 100ms);
    }
  }
}

TEST(Schedule, RestartAndAnotherPeriodBeginAgainFromSlotZero) {
  const auto start = Schedule::Clock::time_point() + 1h;
  Schedule schedule(100ms, start);
  schedule.Next(start);
  schedule.Next(start + 100ms);
  // Held for five seconds: the time held is not taken for slots missed.
  schedule.Restart(start + 5s);
  auto slot = schedule.Next(start + 5s);
  EXPECT_EQ(slot.number, 0);
  EXPECT_EQ(slot.skipped, 0);
  EXPECT_EQ(schedule.Next(start + 5s + 10ms).due, start + 5s + 100ms);
  schedule.SetPeriod(40ms, start + 6s);
  schedule.Next(start + 6s);
  EXPECT_EQ(schedule.Next(start + 6s).due, start + 6s + 40ms);
}

} // namespace
