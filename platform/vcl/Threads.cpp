#include "vcl/Threads.h"

#include "vcl/MessageQueue.h"
#include "vcl/SystemThread.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>

namespace vcl {

const TTypeInfo& TypeInfoOf<TThreadPriority>::Get() {
  static const TTypeInfo info =
      TTypeInfo::Enumeration("TThreadPriority", {"tpIdle", "tpLowest", "tpLower", "tpNormal",
                                                 "tpHigher", "tpHighest", "tpTimeCritical"});
  return info;
}

const TClass& TThread::StaticClass() {
  static const TClass cls = TClass::Define<TThread, TObject>("TThread");
  return cls;
}

// The state that the system thread shares with its TThread object. The thread keeps it alive on
// its own, so that a thread parked for good never touches a freed object.
struct TThread::Control {
  std::mutex mutex;
  std::condition_variable cv;
  int suspendCount = 1;
  bool suspended = true;
  bool started = false;
  // Released while suspended: the thread must never return to its caller again.
  bool abandoned = false;
  // The thread waits inside our code (start, Sleep, Synchronize), not in Execute's own.
  bool atSafePoint = false;
  bool syncDone = false;
  bool syncRunning = false;
  std::exception_ptr syncError;
  std::exception_ptr fatal;
  std::atomic<bool> terminated{false};
  std::atomic<bool> finished{false};
  TThreadPriority priority = tpNormal;
  SystemThreadId tid = 0;
  std::thread::id id;
  TNotifyEvent onTerminate;

  // A safe point: waits while the thread is suspended, and for ever once it is abandoned.
  void Pause(std::unique_lock<std::mutex>& lock) {
    atSafePoint = true;
    cv.notify_all();
    cv.wait(lock, [&] { return suspendCount == 0 && !abandoned; });
    atSafePoint = false;
  }

  // Main thread: one Synchronize request.
  void Run(const std::function<void()>& method) {
    {
      std::lock_guard lock(mutex);
      syncRunning = true;
    }
    std::exception_ptr error;
    try {
      method();
    } catch (...) {
      error = std::current_exception();
    }
    std::lock_guard lock(mutex);
    syncRunning = false;
    // Handed over whole: the main thread keeps no reference to the error it passes on.
    syncError = std::move(error);
    syncDone = true;
    cv.notify_all();
  }

  // The thread's side of Synchronize.
  static void Synchronize(const std::shared_ptr<Control>& control,
                          const std::function<void()>& method) {
    Control& c = *control;
    std::unique_lock lock(c.mutex);
    c.Pause(lock);
    c.syncDone = false;
    c.syncError = nullptr;
    Application().PostSynchronize(&c, [control, method] { control->Run(method); });
    c.atSafePoint = true;
    c.cv.notify_all();
    c.cv.wait(lock, [&] { return c.syncDone; });
    c.Pause(lock);
    if (std::exception_ptr error = std::exchange(c.syncError, nullptr)) {
      lock.unlock();
      std::rethrow_exception(error);
    }
  }
};

TThread::TThread() : control_(std::make_shared<Control>()) {}

TThread::~TThread() {
  Release();
}

void TThread::Deleter::operator()(TThread* thread) const noexcept {
  thread->Release();
  delete thread;
}

void TThread::ThreadMain(TThread* self, std::shared_ptr<Control> control) {
  Control& c = *control;
  {
    std::unique_lock lock(c.mutex);
    c.tid = CurrentSystemThread();
    c.id = std::this_thread::get_id();
    ApplyPriority(c.tid, c.priority);
    c.atSafePoint = true;
    c.cv.notify_all();
    c.cv.wait(lock, [&] { return c.suspendCount == 0 || c.abandoned; });
    c.atSafePoint = false;
    if (c.abandoned) {
      c.finished = true;
      return;
    }
  }
  try {
    self->Execute();
  } catch (...) {
    std::lock_guard lock(c.mutex);
    c.fatal = std::current_exception();
  }
  TNotifyEvent onTerminate;
  {
    std::lock_guard lock(c.mutex);
    // Released from inside Execute: the object is gone.
    if (!c.abandoned)
      onTerminate = c.onTerminate;
  }
  if (onTerminate) {
    try {
      Control::Synchronize(control, [&] { onTerminate(self); });
    } catch (...) {
      std::lock_guard lock(c.mutex);
      if (!c.fatal)
        c.fatal = std::current_exception();
    }
  }
  {
    std::lock_guard lock(c.mutex);
    c.finished = true;
    c.cv.notify_all();
  }
  Application().Wake();
}

void TThread::Resume() {
  Control& c = *control_;
  std::unique_lock lock(c.mutex);
  if (c.finished || c.suspendCount == 0)
    return;
  if (c.suspendCount > 1) {
    --c.suspendCount;
    return;
  }
  if (c.started) {
    c.suspendCount = 0;
    c.suspended = false;
    c.cv.notify_all();
    return;
  }
  lock.unlock();
  // Made now, so that releasing the thread later never has to.
  Application();
  try {
    thread_ = std::thread(&TThread::ThreadMain, this, control_);
  } catch (const std::system_error& error) {
    throw EThread(std::string("Cannot create a thread: ") + error.what());
  }
  lock.lock();
  c.started = true;
  c.suspendCount = 0;
  c.suspended = false;
  c.cv.notify_all();
}

void TThread::Suspend() {
  Control& c = *control_;
  std::unique_lock lock(c.mutex);
  c.suspended = true;
  if (c.finished)
    return;
  ++c.suspendCount;
  if (std::this_thread::get_id() == c.id)
    c.Pause(lock);
}

bool TThread::Suspended() const {
  std::lock_guard lock(control_->mutex);
  return control_->suspended;
}

void TThread::Terminate() {
  control_->terminated = true;
}

bool TThread::Terminated() const {
  return control_->terminated;
}

bool TThread::Finished() const {
  return control_->finished;
}

TThreadPriority TThread::Priority() const {
  std::lock_guard lock(control_->mutex);
  return control_->priority;
}

void TThread::SetPriority(TThreadPriority priority) {
  Control& c = *control_;
  std::lock_guard lock(c.mutex);
  c.priority = priority;
  // While the thread has not finished, its id cannot belong to another thread.
  if (c.tid != 0 && !c.finished)
    ApplyPriority(c.tid, priority);
}

void TThread::WaitFor() {
  Control& c = *control_;
  {
    std::lock_guard lock(c.mutex);
    if (!c.started)
      throw EThread("Cannot wait for a thread that was never resumed");
  }
  if (std::this_thread::get_id() == MainThreadID()) {
    TMessageQueue& application = Application();
    while (!c.finished) {
      application.CheckSynchronize();
      application.WaitSynchronize([&] { return c.finished.load(); });
    }
  } else {
    std::unique_lock lock(c.mutex);
    c.cv.wait(lock, [&] { return c.finished.load(); });
  }
}

std::exception_ptr TThread::FatalException() const {
  std::lock_guard lock(control_->mutex);
  return control_->fatal;
}

void TThread::SetOnTerminate(TNotifyEvent handler) {
  std::lock_guard lock(control_->mutex);
  control_->onTerminate = std::move(handler);
}

void TThread::Synchronize(const std::function<void()>& method) {
  if (std::this_thread::get_id() == MainThreadID()) {
    method();
    return;
  }
  Control::Synchronize(control_, method);
}

void TThread::Sleep(std::uint32_t milliseconds) {
  SleepUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds));
}

void TThread::SleepUntil(std::chrono::steady_clock::time_point deadline) {
  Control& c = *control_;
  std::unique_lock lock(c.mutex);
  c.atSafePoint = true;
  c.cv.notify_all();
  while (std::chrono::steady_clock::now() < deadline)
    c.cv.wait_until(lock, deadline);
  c.Pause(lock);
}

void TThread::Release() noexcept {
  if (!thread_.joinable())
    return;
  Control& c = *control_;
  std::unique_lock lock(c.mutex);
  if (std::this_thread::get_id() == c.id) {
    // Freed from its own Execute: it only has our code left to run.
    c.abandoned = true;
    lock.unlock();
    thread_.detach();
    return;
  }
  if (!c.finished && (c.suspendCount > 0 || c.syncRunning)) {
    // Suspended, or freed by its own Synchronize request: park it for good instead of waiting.
    c.cv.wait(lock, [&] { return c.atSafePoint || c.finished.load(); });
    if (!c.finished) {
      c.abandoned = true;
      lock.unlock();
      Application().DropSynchronize(&c);
      thread_.detach();
      return;
    }
  }
  if (!c.finished) {
    c.terminated = true;
    lock.unlock();
    WaitFor();
  } else {
    lock.unlock();
  }
  thread_.join();
}

} // namespace vcl
