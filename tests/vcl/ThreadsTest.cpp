/*
 * Exercises a VCL-style thread class against the real main thread: starting, suspending, freeing,
 * error reporting and priorities. Each test hands a lambda to a small subclass that runs it as the
 * thread's body, then drives the thread from the test, which plays the main thread. A Synchronize
 * request gets its turn only while the main thread pumps messages, waits for the thread or frees
 * it, so each test picks one of these deliberately. Variables captured by reference are shared
 * between both sides: atomics where they may meet, plain ones where Synchronize or WaitFor orders
 * the accesses.
 */
#include "vcl/Threads.h"

#include "Pump.h"
#include "SystemProbe.h"
#include "Wait.h"
#include "vcl/MessageQueue.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#ifndef _WIN32
#include <sched.h>
#include <sys/resource.h>
#endif

namespace {

using namespace std::chrono_literals;
using qvrtest::PumpFor;
using qvrtest::PumpUntil;

// Upper limit for waits that are expected to succeed; a passing test ends its wait as soon as the
// condition holds.
constexpr auto Generous = 20s;
// A wait that lets a wrongly running thread show itself; nothing depends on its length.
constexpr auto Settle = 50ms;

// Runs a callable as the thread's body and makes Sleep and Synchronize public, so that lambdas
// outside the class can call them through the reference they are given.
class TTestThread : public vcl::TThread {
public:
  explicit TTestThread(std::function<void(TTestThread&)> body) : body_(std::move(body)) {}

  using TThread::Sleep;
  using TThread::Synchronize;

protected:
  void Execute() override { body_(*this); }

private:
  std::function<void(TTestThread&)> body_;
};

using ThreadPtr = vcl::TThreadPtr<TTestThread>;

ThreadPtr MakeTestThread(std::function<void(TTestThread&)> body) {
  return vcl::MakeThread<TTestThread>(std::move(body));
}

// True once a Synchronize request (or any message) waits for the main thread.
bool RequestWaits() {
  // Only looks for a waiting message and leaves it unhandled, so a caller can act while the thread
  // is still blocked in Synchronize.
  return vcltest::MessageSignalled(vcl::Application(),
                                   static_cast<int>(std::chrono::milliseconds(Generous).count()));
}

#ifdef _WIN32
// The system's own loop dispatches here instead of the test pump, as happens while Windows runs a
// modal loop; the request must still be served.
TEST(Thread, SynchronizeRunsInsideTheSystemsOwnMessageLoops) {
  std::atomic<bool> synced{false};
  auto thread =
      MakeTestThread([&](TTestThread& self) { self.Synchronize([&] { synced = true; }); });
  thread->Resume();
  EXPECT_TRUE(
      vcltest::RunSystemLoopUntil([&] { return synced.load(); },
                                  static_cast<int>(std::chrono::milliseconds(Generous).count())));
  thread->WaitFor();
}
#endif

TEST(Thread, IsCreatedSuspendedAndRunsOnceResumed) {
  std::atomic<bool> ran{false};
  auto thread = MakeTestThread([&](TTestThread&) { ran = true; });
  EXPECT_TRUE(thread->Suspended());
  std::this_thread::sleep_for(Settle);
  EXPECT_FALSE(ran);

  thread->Resume();
  EXPECT_FALSE(thread->Suspended());
  thread->WaitFor();
  EXPECT_TRUE(ran);
  EXPECT_TRUE(thread->Finished());
}

TEST(Thread, SuspendInsideATickStopsFurtherTicksUntilResume) {
  // A plain int is enough: ticks is changed inside Synchronize, thus in the main thread, which
  // also reads it.
  int ticks = 0;
  auto thread = MakeTestThread([&](TTestThread& self) {
    while (!self.Terminated()) {
      self.Synchronize([&] {
        // The third tick suspends the thread while it is blocked in Synchronize, so it must stop
        // before it can post a fourth request.
        if (++ticks == 3)
          self.Suspend();
      });
    }
  });
  thread->Resume();
  ASSERT_TRUE(PumpUntil([&] { return ticks == 3; }));
  // Keeps pumping, because a wrongly posted fourth tick would otherwise sit unhandled and go
  // unnoticed.
  PumpFor(Settle);
  EXPECT_EQ(ticks, 3);
  EXPECT_TRUE(thread->Suspended());

  thread->Resume();
  EXPECT_TRUE(PumpUntil([&] { return ticks >= 6; }));
}

TEST(Thread, SuspendedDuringSleepPausesWhenTheSleepEnds) {
  std::atomic<int> naps{0};
  auto thread = MakeTestThread([&](TTestThread& self) {
    while (!self.Terminated()) {
      self.Sleep(1);
      ++naps;
    }
  });
  thread->Resume();
  ASSERT_TRUE(qvrtest::Eventually([&] { return naps > 0; }, Generous, 1ms));
  thread->Suspend();
  const int atSuspend = naps;
  std::this_thread::sleep_for(Settle);
  // One more nap is allowed: the thread may have finished Sleep but not yet counted it when it was
  // suspended.
  EXPECT_LE(naps, atSuspend + 1);

  thread->Resume();
  // Needs at least atSuspend + 3. One of those may be the late nap from before Resume, so at least
  // two are new.
  EXPECT_TRUE(qvrtest::Eventually([&] { return naps > atSuspend + 2; }, Generous, 1ms));
}

TEST(Thread, SynchronizeRunsInTheMainThreadAndRaisesItsErrorInTheThread) {
  std::thread::id ranIn;
  std::string caught;
  auto thread = MakeTestThread([&](TTestThread& self) {
    self.Synchronize([&] { ranIn = std::this_thread::get_id(); });
    try {
      self.Synchronize([] { throw vcl::EListError("List index out of bounds (9)"); });
    } catch (const vcl::EListError& error) {
      caught = error.Message();
    }
  });
  thread->Resume();
  // Nothing pumps here, so WaitFor itself has to run both requests; otherwise the two threads
  // would wait for each other.
  thread->WaitFor();
  EXPECT_EQ(ranIn, vcl::MainThreadID());
  EXPECT_EQ(caught, "List index out of bounds (9)");
  EXPECT_EQ(thread->FatalException(), nullptr);
}

TEST(Thread, ErrorLeavingExecuteIsKeptAndReportedInTheMainThread) {
  auto thread = MakeTestThread([](TTestThread&) { throw vcl::EThread("tick failed"); });
  vcl::TObject* sender = nullptr;
  std::thread::id reportedIn;
  // Set before Resume, since the body throws at once and the handler must be in place by then.
  thread->SetOnTerminate([&](vcl::TObject* s) {
    sender = s;
    reportedIn = std::this_thread::get_id();
  });
  thread->Resume();
  thread->WaitFor();
  EXPECT_EQ(sender, thread.get());
  EXPECT_EQ(reportedIn, vcl::MainThreadID());
  ASSERT_NE(thread->FatalException(), nullptr);
  EXPECT_THROW(std::rethrow_exception(thread->FatalException()), vcl::EThread);

  // A finished thread reads suspended once suspended, and resuming it changes nothing.
  EXPECT_FALSE(thread->Suspended());
  thread->Suspend();
  thread->Resume();
  EXPECT_TRUE(thread->Suspended());
}

// Each would hang here if freeing waited: ctest's timeout catches that.
TEST(Thread, FreeingASuspendedThreadReturnsAtOnceAndItNeverRunsAgain) {
  {
    std::atomic<bool> ran{false};
    auto neverResumed = MakeTestThread([&](TTestThread&) { ran = true; });
    neverResumed.reset();
    EXPECT_FALSE(ran);
  }
  {
    std::atomic<bool> sleeping{false};
    std::atomic<bool> woke{false};
    auto asleep = MakeTestThread([&](TTestThread& self) {
      sleeping = true;
      // An hour in milliseconds: freeing that waited for the sleep to end would run into the
      // timeout.
      self.Sleep(3'600'000);
      woke = true;
    });
    asleep->Resume();
    ASSERT_TRUE(qvrtest::Eventually([&] { return sleeping.load(); }, Generous, 1ms));
    asleep->Suspend();
    asleep.reset();
    EXPECT_FALSE(woke);
  }
  {
    bool tickRan = false;
    std::atomic<bool> returned{false};
    auto waiting = MakeTestThread([&](TTestThread& self) {
      self.Synchronize([&] { tickRan = true; });
      returned = true;
    });
    waiting->Resume();
    // Waits without pumping, so the request is still pending when the thread is suspended and
    // freed.
    ASSERT_TRUE(RequestWaits());
    waiting->Suspend();
    waiting.reset();
    // The request it left is dropped with it.
    PumpFor(Settle);
    EXPECT_FALSE(tickRan);
    EXPECT_FALSE(returned);
  }
}

TEST(Thread, FreeingARunningThreadRunsItsSynchronizeRequestsUntilItEnds) {
  std::atomic<int> ticks{0};
  auto thread = MakeTestThread([&](TTestThread& self) {
    while (true) {
      self.Synchronize([&] { ++ticks; });
      if (self.Terminated())
        return;
    }
  });
  thread->Resume();
  ASSERT_TRUE(RequestWaits());
  // The first request is still pending here, so freeing must run it while it waits. The body tests
  // Terminated only after Synchronize returns, hence at least one tick.
  thread.reset();
  EXPECT_GE(ticks, 1);
}

TEST(Thread, FreeingFromItsOwnSynchronizeRequestDoesNotDeadlock) {
  ThreadPtr thread;
  bool freed = false;
  thread = MakeTestThread([&](TTestThread& self) {
    while (!self.Terminated()) {
      self.Synchronize([&] {
        // Runs in the main thread while the worker waits for this very request; waiting for the
        // worker to end before returning would never finish.
        thread.reset();
        freed = true;
      });
    }
  });
  thread->Resume();
  EXPECT_TRUE(PumpUntil([&] { return freed; }));
  PumpFor(Settle);
}

#ifdef _WIN32
TEST(Thread, PriorityRequestsNeverFailAndReachTheSystemThread) {
  // The Windows thread priority of each VCL priority, tpIdle to tpTimeCritical.
  const std::pair<vcl::TThreadPriority, int> all[] = {
      {vcl::tpIdle, -15}, {vcl::tpLowest, -2}, {vcl::tpLower, -1},        {vcl::tpNormal, 0},
      {vcl::tpHigher, 1}, {vcl::tpHighest, 2}, {vcl::tpTimeCritical, 15},
  };
  std::atomic<int> measured{-100};
  std::atomic<bool> measure{false};
  auto thread = MakeTestThread([&](TTestThread& self) {
    while (!self.Terminated()) {
      if (measure.exchange(false))
        measured = vcltest::CurrentThreadPriority();
      self.Sleep(1);
    }
  });
  thread->SetPriority(vcl::tpLower);
  thread->Resume();
  for (auto [priority, expected] : all) {
    thread->SetPriority(priority);
    EXPECT_EQ(thread->Priority(), priority);
    // Reset before the request is raised: the other way round could wipe out a quick answer. -100
    // lies outside the expected -15 to 15.
    measured = -100;
    measure = true;
    ASSERT_TRUE(qvrtest::Eventually([&] { return measured != -100; }, Generous, 1ms));
    EXPECT_EQ(measured, expected) << "priority " << int(priority);
  }
  thread->Terminate();
  thread->WaitFor();
  for (auto [priority, expected] : all)
    EXPECT_NO_THROW(thread->SetPriority(priority));
}
#else
TEST(Thread, PriorityRequestsNeverFailAndReachTheSystemThread) {
  const vcl::TThreadPriority all[] = {vcl::tpIdle,        vcl::tpLowest, vcl::tpLower,
                                      vcl::tpNormal,      vcl::tpHigher, vcl::tpHighest,
                                      vcl::tpTimeCritical};
  std::atomic<int> policy{-1};
  std::atomic<int> nice{-100};
  std::atomic<bool> measure{false};
  auto thread = MakeTestThread([&](TTestThread& self) {
    while (!self.Terminated()) {
      if (measure.exchange(false)) {
        // Stored before policy, because the waiting side watches policy and reads nice as soon as
        // that changes.
        nice = ::getpriority(PRIO_PROCESS, 0);
        policy = ::sched_getscheduler(0);
      }
      self.Sleep(1);
    }
  });
  for (auto priority : all) {
    EXPECT_NO_THROW(thread->SetPriority(priority));
    EXPECT_EQ(thread->Priority(), priority);
  }

  auto measured = [&] {
    policy = -1;
    measure = true;
    return qvrtest::Eventually([&] { return policy != -1; }, Generous, 1ms);
  };
  // Lowering a priority needs no privilege unless this process already runs lower.
  const bool mayLower = ::getpriority(PRIO_PROCESS, 0) <= 5;
  thread->SetPriority(vcl::tpLower);
  thread->Resume();
  ASSERT_TRUE(measured());
  EXPECT_EQ(policy, SCHED_OTHER);
  // A process already at nice 10, say, would need privilege to go to 5, so the value is checked
  // only from 5 downwards.
  if (mayLower) {
    EXPECT_EQ(nice, 5);
  }

  thread->SetPriority(vcl::tpIdle);
  ASSERT_TRUE(measured());
  EXPECT_EQ(policy, SCHED_IDLE);
  // Climbing back from idle may be refused by the system without privilege; the call must not
  // throw even then.
  for (auto priority : all)
    EXPECT_NO_THROW(thread->SetPriority(priority));

  thread->Terminate();
  thread->WaitFor();
  // The thread has ended by now, and setting its priority must still not throw.
  for (auto priority : all)
    EXPECT_NO_THROW(thread->SetPriority(priority));
}
#endif

} // namespace
