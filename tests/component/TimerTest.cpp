/*
 * Exercises the component's timer with its real thread, while the test thread pumps the queue
 * through which the ticks arrive. Handlers run on the main thread during PumpFor or PumpUntil, so
 * they can change plain local variables without locks. The tests cover when the thread runs, what
 * stops it, how a new thread replaces an ended one, and destruction while it is active.
 */
#include "Pump.h"
#include "QVR_SC.h"
#include "vcl/MessageQueue.h"

#include <chrono>
#include <gtest/gtest.h>
#include <stdexcept>
#include <thread>

namespace {

using namespace std::chrono_literals;
using QVR_SC::TQVR_SCRCAP;
using qvrtest::PumpFor;
using qvrtest::PumpUntil;

TEST(Timer, RunsExactlyWhenIntervalEnabledAndHandlerAllHold) {
  // Each of the first four rows lacks at least one of the three conditions; only the last has them
  // all.
  struct Case {
    std::uint16_t interval;
    bool enabled, handler, running;
  } cases[] = {
      {100, false, false, false}, {100, true, false, false}, {100, false, true, false},
      {0, true, true, false},     {100, true, true, true},
  };
  for (const auto& c : cases) {
    TQVR_SCRCAP cap(nullptr);
    cap.SetInterval(c.interval);
    cap.SetEnabled(c.enabled);
    if (c.handler)
      cap.SetOnTimer([](vcl::TObject*) {});
    EXPECT_EQ(!cap.TimerThread().Suspended(), c.running)
        << c.interval << " " << c.enabled << " " << c.handler;
  }
}

TEST(Timer, TicksRunOnTheMainThreadAndStopWhenTheHandlerDisablesTheTimer) {
  TQVR_SCRCAP cap(nullptr);
  int ticks = 0;
  bool onMainThread = true;
  vcl::TObject* sender = nullptr;
  cap.SetInterval(0);
  cap.SetEnabled(true);
  cap.SetOnTimer([&](vcl::TObject* s) {
    sender = s;
    onMainThread = onMainThread && std::this_thread::get_id() == vcl::MainThreadID();
    // The handler switches off its own timer on the third tick. The 300 ms pumped later leave room
    // for about fifteen more at 20 ms, so a late one would show.
    if (++ticks == 3)
      cap.SetEnabled(false);
  });
  PumpFor(100ms);
  EXPECT_EQ(ticks, 0) << "an interval of 0 holds the thread";
  cap.SetInterval(20);
  ASSERT_TRUE(PumpUntil([&] { return ticks >= 3; }));
  PumpFor(300ms);
  EXPECT_EQ(ticks, 3);
  EXPECT_TRUE(onMainThread);
  EXPECT_EQ(sender, &cap);
  EXPECT_TRUE(cap.TimerThread().Suspended());
}

TEST(Timer, HandlerErrorEndsTheTicksUntilReset) {
  TQVR_SCRCAP cap(nullptr);
  int ticks = 0;
  bool fail = true;
  cap.SetInterval(10);
  cap.SetOnTimer([&](vcl::TObject*) {
    ++ticks;
    if (fail)
      throw std::runtime_error("handler failed");
  });
  cap.SetEnabled(true);
  ASSERT_TRUE(PumpUntil([&] { return ticks >= 1; }));
  PumpFor(200ms);
  EXPECT_EQ(ticks, 1);
  EXPECT_TRUE(cap.TimerEnabled());
  // Switching off and on again only changes the property; a thread ended by the handler's error
  // needs Reset to be replaced.
  cap.SetEnabled(false);
  cap.SetEnabled(true);
  PumpFor(100ms);
  EXPECT_EQ(ticks, 1) << "the ended thread does not come back by itself";

  fail = false;
  cap.Reset();
  ASSERT_TRUE(PumpUntil([&] { return ticks >= 4; }));
}

TEST(Timer, PriorityReachesSuspendedRunningAndNewThreads) {
  TQVR_SCRCAP cap(nullptr);
  cap.SetThreadPriority(vcl::tpLower);
  EXPECT_EQ(cap.TimerThread().Priority(), vcl::tpLower);
  int ticks = 0;
  cap.SetOnTimer([&](vcl::TObject*) { ++ticks; });
  cap.SetInterval(10);
  cap.SetEnabled(true);
  ASSERT_TRUE(PumpUntil([&] { return ticks >= 1; }));
  cap.SetThreadPriority(vcl::tpHigher);
  EXPECT_EQ(cap.TimerThread().Priority(), vcl::tpHigher);
  EXPECT_FALSE(cap.TimerThread().Suspended());
  // Reset makes a new thread, which must take over the stored priority.
  cap.Reset();
  EXPECT_EQ(cap.TimerThread().Priority(), vcl::tpHigher);
  ASSERT_TRUE(PumpUntil([&] { return ticks >= 3; }));
}

TEST(Timer, DestroyingWhileTickingReturnsAtOnceWithNoLaterTick) {
  // Declared outside the block because the handler holds a reference to it and it is read after
  // the component is gone.
  int ticks = 0;
  {
    TQVR_SCRCAP cap(nullptr);
    cap.SetInterval(5);
    cap.SetOnTimer([&](vcl::TObject*) { ++ticks; });
    cap.SetEnabled(true);
    ASSERT_TRUE(PumpUntil([&] { return ticks >= 2; }));
  }
  int atDestruction = ticks;
  PumpFor(200ms);
  EXPECT_EQ(ticks, atDestruction);

  // A thread in the middle of a long sleep: destruction does not wait for it (the test's
  // time limit is far below the interval).
  TQVR_SCRCAP sleeper(nullptr);
  // The largest 16-bit interval, a little over 65 seconds.
  sleeper.SetInterval(65535);
  sleeper.SetOnTimer([](vcl::TObject*) {});
  sleeper.SetEnabled(true);
  EXPECT_FALSE(sleeper.TimerThread().Suspended());
}

} // namespace
