#include "vcl/MessageQueue.h"

#include "vcl/SysUtils.h"

#include <algorithm>

namespace vcl {

namespace {
// Static initialisation runs in the thread that starts the program.
const std::thread::id mainThread = std::this_thread::get_id();

// Our window handles live above the 29-bit range of X resource identifiers, so they never
// collide with real windows.
constexpr HWND FirstWindowHandle = 0x40000000;
} // namespace

std::thread::id MainThreadID() {
  return mainThread;
}

TMessageQueue::TMessageQueue()
    : signal_([this] { ProcessMessages(); }, std::this_thread::get_id() == mainThread),
      nextWindow_(FirstWindowHandle) {}

TMessageQueue::~TMessageQueue() {
  // The grabs first: a press must not post into a queue that is going away.
  hotKeys_.clear();
}

void TMessageQueue::Enqueue(Item item) {
  {
    std::lock_guard lock(mutex_);
    // Only the step from empty to non-empty raises the signal. Doing it under the mutex keeps it
    // in order with the Lower that follows the last removal.
    if (queue_.empty())
      signal_.Raise();
    queue_.push_back(std::move(item));
  }
  cv_.notify_all();
}

void TMessageQueue::ResetFdLocked() {
  signal_.Lower();
}

bool TMessageQueue::HasSyncLocked() const {
  return std::any_of(queue_.begin(), queue_.end(),
                     [](const Item& item) { return item.syncOwner != nullptr; });
}

void TMessageQueue::Post(std::function<void()> call) {
  Enqueue(Item{std::move(call), nullptr});
}

// Call it after changing what a WaitSynchronize condition reads. Passing through the mutex means a
// waiter has either not tested the condition yet or is already asleep; without it the notification
// could fall between the two and be lost.
void TMessageQueue::Wake() {
  { std::lock_guard lock(mutex_); }
  cv_.notify_all();
}

// Queued like any message, so that the calls posted before it still run.
void TMessageQueue::Terminate() {
  Post([this] { terminated_ = true; });
}

// With syncOnly the first synchronized call is taken past ordinary ones: from post A, sync B, post
// C it runs B and leaves A and C in order.
bool TMessageQueue::RunOne(bool syncOnly) {
  std::unique_lock lock(mutex_);
  auto it = syncOnly ? std::find_if(queue_.begin(), queue_.end(),
                                    [](const Item& item) { return item.syncOwner != nullptr; })
                     : queue_.begin();
  if (it == queue_.end())
    return false;
  Item item = std::move(*it);
  queue_.erase(it);
  if (queue_.empty())
    ResetFdLocked();
  // The item is already out of the queue, so the call may post, or pump messages itself, without
  // deadlock or running twice.
  lock.unlock();
  item.call();
  return true;
}

// Also runs calls posted meanwhile, so it returns only once the queue is found empty.
void TMessageQueue::ProcessMessages() {
  while (RunOne(false)) {
  }
}

void TMessageQueue::HandleMessage() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (!queue_.empty())
        break;
    }
    // Waits without the mutex, which Enqueue needs to add the awaited message; the loop then
    // checks the queue again.
    signal_.Wait();
  }
  RunOne(false);
}

void TMessageQueue::Run() {
  while (!terminated_)
    HandleMessage();
}

// The owner must not be null, as null marks an ordinary post.
void TMessageQueue::PostSynchronize(const void* owner, std::function<void()> call) {
  Enqueue(Item{std::move(call), owner});
}

void TMessageQueue::CheckSynchronize() {
  while (RunOne(true)) {
  }
}

// Returns when done or when a synchronized call is waiting, so the caller runs CheckSynchronize
// and waits again until done. The condition is evaluated under mutex_ and must not call into the
// queue.
void TMessageQueue::WaitSynchronize(const std::function<bool()>& done) {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return done() || HasSyncLocked(); });
}

// Removes calls still queued for the owner; one that RunOne has already taken still runs.
void TMessageQueue::DropSynchronize(const void* owner) {
  std::lock_guard lock(mutex_);
  std::erase_if(queue_, [&](const Item& item) { return item.syncOwner == owner; });
  if (queue_.empty())
    ResetFdLocked();
}

HWND TMessageQueue::AllocateHWnd(TWndMethod method) {
  std::lock_guard lock(windowsMutex_);
  // Handles count up and are not handed out again on release, so a late message cannot reach a
  // newer window.
  const HWND wnd = nextWindow_++;
  windows_.emplace(wnd, std::move(method));
  return wnd;
}

void TMessageQueue::DeallocateHWnd(HWND wnd) {
  TWndMethod method;
  {
    std::lock_guard lock(windowsMutex_);
    auto it = windows_.find(wnd);
    if (it == windows_.end())
      return;
    method = std::move(it->second);
    // Removed before WM_DESTROY is delivered: from here on new posts are refused and queued
    // messages find no window and are dropped.
    windows_.erase(it);
  }
  TMessage message{WM_DESTROY, 0, 0, 0};
  method(message);
  std::lock_guard lock(hotKeysMutex_);
  std::erase_if(hotKeys_, [wnd](const auto& entry) { return entry.first.first == wnd; });
}

BOOL TMessageQueue::PostMessage(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  {
    std::lock_guard lock(windowsMutex_);
    if (!windows_.contains(wnd))
      return 0;
  }
  Post([this, wnd, msg, wParam, lParam] {
    TWndMethod method;
    {
      std::lock_guard lock(windowsMutex_);
      auto it = windows_.find(wnd);
      if (it == windows_.end())
        return;
      // A copy, so that the procedure may deallocate its own window.
      method = it->second;
    }
    TMessage message{msg, wParam, lParam, 0};
    method(message);
  });
  return 1;
}

BOOL TMessageQueue::RegisterHotKey(HWND wnd, int id, UINT modifiers, UINT virtualKey) {
  {
    std::lock_guard lock(windowsMutex_);
    if (!windows_.contains(wnd))
      return FALSE;
  }
  const auto lParam = static_cast<LPARAM>((virtualKey << 16) | (modifiers & 0xffff));
  std::unique_ptr<display::HotKeyGrab> grab;
  try {
    display::Display& desktop = display::Current();
    if (!desktop.Capabilities().hotKeysRefused.empty())
      return FALSE; // a desktop that lets no program hold keys
    grab = desktop.GrabHotKey(modifiers, virtualKey, [this, wnd, id, lParam] {
      PostMessage(wnd, WM_HOTKEY, static_cast<WPARAM>(id), lParam);
    });
  } catch (const display::Error&) {
    return FALSE; // no desktop to hold keys on: refused like any other combination
  }
  if (!grab)
    return FALSE;
  std::lock_guard lock(hotKeysMutex_);
  hotKeys_.emplace(std::pair(wnd, id), std::move(grab));
  return TRUE;
}

BOOL TMessageQueue::UnregisterHotKey(HWND wnd, int id) {
  std::lock_guard lock(hotKeysMutex_);
  // Erasing the entry destroys its grab; FALSE means the pair was not registered.
  return hotKeys_.erase(std::pair(wnd, id)) > 0 ? TRUE : FALSE;
}

// Built on first use, so the thread of the first caller decides the main-thread flag given to
// signal_.
TMessageQueue& Application() {
  static TMessageQueue application;
  return application;
}

// This and the functions below act on the Application queue; a handle from another TMessageQueue
// means nothing to them.
HWND AllocateHWnd(TWndMethod method) {
  return Application().AllocateHWnd(std::move(method));
}

void DeallocateHWnd(HWND wnd) {
  Application().DeallocateHWnd(wnd);
}

BOOL PostMessage(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  return Application().PostMessage(wnd, msg, wParam, lParam);
}

BOOL RegisterHotKey(HWND wnd, int id, UINT modifiers, UINT virtualKey) {
  return Application().RegisterHotKey(wnd, id, modifiers, virtualKey);
}

BOOL UnregisterHotKey(HWND wnd, int id) {
  return Application().UnregisterHotKey(wnd, id);
}

} // namespace vcl
