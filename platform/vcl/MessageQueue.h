// The main thread's message queue (the Application object) and hidden windows whose messages
// arrive through it.
#pragma once

#include "display/Display.h"
#include "vcl/MessageSignal.h"
#include "vcl/Messages.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace vcl {

class TThread;

// The thread that started the program; the one that runs messages and Synchronize requests.
std::thread::id MainThreadID();

// A queue of calls for the main thread. Any thread may post; the main thread runs the calls in
// the order they were posted, from ProcessMessages, HandleMessage or Run. MessageFd() is
// readable exactly while a call waits, so any event loop can watch it and call ProcessMessages;
// on Windows MessageEvent() is an event object signalled exactly while a call waits, and the
// calls also run inside Windows' own modal loops.
// An exception from a call leaves ProcessMessages, HandleMessage or Run to their caller; the calls
// behind it stay queued.
class TMessageQueue {
public:
  TMessageQueue();
  ~TMessageQueue();
  TMessageQueue(const TMessageQueue&) = delete;
  TMessageQueue& operator=(const TMessageQueue&) = delete;

  // Any thread.
  void Post(std::function<void()> call);
  // Ends Run once the calls posted before it have run.
  void Terminate();
  bool Terminated() const { return terminated_; }
#ifdef _WIN32
  void* MessageEvent() const {
    return signal_.Event();
  }
#else
  int MessageFd() const {
    return signal_.Fd();
  }
#endif

  // Main thread. ProcessMessages runs calls until the queue is empty, also those posted by them.
  void ProcessMessages();
  // Runs the call that waits first; false when none waits.
  bool ProcessMessage() {
    return RunOne(false);
  }
  // Waits for a call and runs it.
  void HandleMessage();
  // Runs calls until Terminate.
  void Run();
  // Waits until a call waits, or for at most `timeoutMs`, without running it; on Windows the
  // thread's window messages are handled meanwhile. A signal may end the wait early.
  void WaitForMessage(int timeoutMs) {
    signal_.Wait(timeoutMs);
  }

  // Hidden windows. A window's messages are delivered to its procedure by the main thread in
  // the order they were posted. DeallocateHWnd sends WM_DESTROY to the procedure, then drops the
  // window with any messages still queued for it.
  HWND AllocateHWnd(TWndMethod method);
  void DeallocateHWnd(HWND wnd);
  // Any thread. FALSE when the window does not exist.
  BOOL PostMessage(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam);

  // System-wide hot keys of hidden windows, held through the process's display: each press of
  // the combination posts one WM_HOTKEY to the window, with `id` in WParam and the MOD_* flags
  // and virtual key in the low and high halves of LParam. FALSE when the window does not exist
  // or the combination cannot be had (see display::Display::GrabHotKey). A window keeps its
  // registrations until they are unregistered or the window is deallocated.
  BOOL RegisterHotKey(HWND wnd, int id, UINT modifiers, UINT virtualKey);
  // Releases every registration of (wnd, id); FALSE when there was none.
  BOOL UnregisterHotKey(HWND wnd, int id);

private:
  friend class TThread;

  struct Item {
    std::function<void()> call;
    const void* syncOwner = nullptr; // the waiting thread, for Synchronize requests
  };

  void Enqueue(Item item);
  bool RunOne(bool syncOnly);
  // Synchronize requests, for TThread: they travel in the same queue, and a thread's pending
  // ones can be run (CheckSynchronize), awaited, or dropped on their own.
  void PostSynchronize(const void* owner, std::function<void()> call);
  void CheckSynchronize();
  void WaitSynchronize(const std::function<bool()>& done);
  void DropSynchronize(const void* owner);
  void Wake();
  bool HasSyncLocked() const;
  void ResetFdLocked();

  MessageSignal signal_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Item> queue_;
  std::atomic<bool> terminated_{false};
  std::mutex windowsMutex_;
  std::map<HWND, TWndMethod> windows_;
  HWND nextWindow_;
  // Never held while a window procedure runs or a message is posted.
  std::mutex hotKeysMutex_;
  std::multimap<std::pair<HWND, int>, std::unique_ptr<display::HotKeyGrab>> hotKeys_;
};

// The program's message queue, its Application object, made on first use.
TMessageQueue& Application();

// The hidden windows of Application.
HWND AllocateHWnd(TWndMethod method);
void DeallocateHWnd(HWND wnd);
BOOL PostMessage(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam);
BOOL RegisterHotKey(HWND wnd, int id, UINT modifiers, UINT virtualKey);
BOOL UnregisterHotKey(HWND wnd, int id);

} // namespace vcl
