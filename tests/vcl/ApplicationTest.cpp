/*
 * Drives the message queue from outside: the tests post closures and window messages, often from a
 * second thread, then drain the queue in the test's own thread and check what ran, in which order
 * and where. Posted work waits until ProcessMessages, HandleMessage or Run takes it, so the
 * descriptor can be examined between posting and draining.
 */
#include "SystemProbe.h"
#include "vcl/MessageQueue.h"

#include <atomic>
#include <gtest/gtest.h>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

constexpr int GenerousMs = 10000;

TEST(Application, RunsPostedCallsInTheMainThreadInPostingOrder) {
  vcl::TMessageQueue app;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  // Copies n into the inner closure, because the parameter is gone by the time the queue runs the
  // call.
  auto record = [&](int n) {
    return [&, n] {
      order.push_back(n);
      threads.push_back(std::this_thread::get_id());
    };
  };
  std::thread poster([&] {
    for (int i = 0; i < 100; ++i)
      app.Post(record(i));
  });
  // Joining first puts call 100 behind 0 to 99, which fixes the expected order of all 101.
  poster.join();
  app.Post(record(100));
  app.ProcessMessages();

  ASSERT_EQ(order.size(), 101u);
  for (int i = 0; i <= 100; ++i)
    EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
  for (const auto& id : threads)
    EXPECT_EQ(id, vcl::MainThreadID());
}

TEST(Application, DescriptorIsReadableExactlyWhileACallWaits) {
  vcl::TMessageQueue app;
  EXPECT_FALSE(vcltest::MessageSignalled(app));

  int ran = 0;
  app.Post([&] {
    ++ran;
    // Posted while the queue is being drained, and still run by the same ProcessMessages, so ran
    // reaches 2.
    app.Post([&] { ++ran; });
  });
  EXPECT_TRUE(vcltest::MessageSignalled(app));
  // A second look shows that checking the descriptor does not use up the signal.
  EXPECT_TRUE(vcltest::MessageSignalled(app));
  app.ProcessMessages();
  EXPECT_EQ(ran, 2);
  EXPECT_FALSE(vcltest::MessageSignalled(app));

  std::thread poster([&] { app.Post([&] { ++ran; }); });
  EXPECT_TRUE(vcltest::MessageSignalled(app, GenerousMs));
  poster.join();
  app.HandleMessage();
  EXPECT_EQ(ran, 3);
  EXPECT_FALSE(vcltest::MessageSignalled(app));
}

TEST(Application, ExceptionLeavesProcessMessagesAndTheRestStaysQueued) {
  vcl::TMessageQueue app;
  bool later = false;
  app.Post([] { throw std::runtime_error("handler failed"); });
  app.Post([&] { later = true; });
  EXPECT_THROW(app.ProcessMessages(), std::runtime_error);
  EXPECT_FALSE(later);
  EXPECT_TRUE(vcltest::MessageSignalled(app));
  // The throwing call has already left the queue, so this drain runs the second call without
  // throwing again.
  app.ProcessMessages();
  EXPECT_TRUE(later);
}

TEST(Application, RunEndsAfterTheCallsPostedBeforeTerminate) {
  vcl::TMessageQueue app;
  int ran = 0;
  std::thread poster([&] {
    for (int i = 0; i < 3; ++i)
      app.Post([&] { ++ran; });
    app.Terminate();
    // Would lift ran from 3 to 103 if Run went on past Terminate.
    app.Post([&] { ran += 100; });
  });
  app.Run();
  poster.join();
  EXPECT_EQ(ran, 3);
  EXPECT_TRUE(app.Terminated());
}

TEST(Application, HiddenWindowsReceiveTheirPostedMessagesInTheMainThread) {
  vcl::TMessageQueue app;
  struct Received {
    UINT msg;
    WPARAM wParam;
    LPARAM lParam;
    std::thread::id thread;
  };
  std::vector<Received> received;
  // Declared before the procedure so that the closure can refer to the handle it is about to
  // receive.
  HWND wnd = 0;
  wnd = app.AllocateHWnd([&](vcl::TMessage& message) {
    received.push_back({message.Msg, message.WParam, message.LParam, std::this_thread::get_id()});
    // A window may go from inside its own procedure.
    if (message.Msg == WM_USER)
      app.DeallocateHWnd(wnd);
  });
  ASSERT_NE(wnd, 0u);
  EXPECT_NE(app.AllocateHWnd([](vcl::TMessage&) {}), wnd);

  std::thread poster([&] { EXPECT_TRUE(app.PostMessage(wnd, WM_HOTKEY, 5, -7)); });
  poster.join();
  app.ProcessMessages();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].msg, WM_HOTKEY);
  EXPECT_EQ(received[0].wParam, 5u);
  EXPECT_EQ(received[0].lParam, -7);
  EXPECT_EQ(received[0].thread, vcl::MainThreadID());

  // WM_DESTROY arrives at once; what was still queued for the window is dropped.
  EXPECT_TRUE(app.PostMessage(wnd, WM_USER, 1, 0));
  EXPECT_TRUE(app.PostMessage(wnd, WM_HOTKEY, 6, 0));
  app.ProcessMessages();
  // The WM_HOTKEY from before, then WM_USER and the WM_DESTROY it sets off.
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[1].msg, WM_USER);
  EXPECT_EQ(received[2].msg, WM_DESTROY);
  EXPECT_FALSE(app.PostMessage(wnd, WM_HOTKEY, 7, 0));
  EXPECT_FALSE(app.PostMessage(0, WM_HOTKEY, 7, 0));
  // Freeing the handle again must not deliver a second WM_DESTROY.
  app.DeallocateHWnd(wnd);
  EXPECT_EQ(received.size(), 3u);
}

#ifdef _WIN32
TEST(Application, CallsRunInsideTheSystemsOwnMessageLoops) {
  vcl::TMessageQueue app;
  std::atomic<bool> ran{false};
  // The join guarantees that the call is queued before the system's loop starts.
  std::thread([&] { app.Post([&] { ran = true; }); }).join();
  EXPECT_TRUE(vcltest::RunSystemLoopUntil([&] { return ran.load(); }, GenerousMs));
}
#endif

} // namespace
