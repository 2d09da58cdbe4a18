// What tells the main thread that calls wait in Application's queue. On Linux an eventfd that is
// readable exactly while a call waits. On Windows a manual-reset event that is signalled exactly
// while a call waits, and a message to a hidden window of the main thread, so that the calls also
// run inside Windows' own modal loops (message boxes, a window being moved).
#pragma once

#include <functional>
#include <memory>

namespace vcl {

class MessageSignal {
public:
  // `runCalls` runs the waiting calls; Windows' modal loops reach it through the hidden window,
  // which is made at once on the main thread, else by the main thread's first Wait.
  MessageSignal(std::function<void()> runCalls, bool onMainThread);
  ~MessageSignal();
  MessageSignal(const MessageSignal&) = delete;
  MessageSignal& operator=(const MessageSignal&) = delete;

  // Any thread: the queue got its first call. Raise and Lower are called under the queue's lock.
  void Raise();
  // The queue is empty again.
  void Lower();
  // Main thread: blocks until the signal is raised, or for at most `timeoutMs` when that is not
  // negative. On Windows it handles the thread's window messages meanwhile, and may return after
  // doing so while the signal is still down.
  void Wait(int timeoutMs = -1);

#ifdef _WIN32
  // The event object (a HANDLE).
  void* Event() const;
#else
  int Fd() const;
#endif

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

} // namespace vcl
