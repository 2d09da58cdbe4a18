// TThread on std::thread: created suspended, paused and continued at safe points, with calls
// into the main thread (Synchronize) and a release that never waits for a suspended thread.
#pragma once

#include "vcl/Classes.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <thread>

namespace vcl {

enum TThreadPriority : std::uint8_t {
  tpIdle,
  tpLowest,
  tpLower,
  tpNormal,
  tpHigher,
  tpHighest,
  tpTimeCritical,
};

template <> struct TypeInfoOf<TThreadPriority> { static const TTypeInfo& Get(); };

// A thread whose work is Execute. The operating-system thread starts at the first Resume.
//
// Suspend and Resume count like the system's: the thread runs while the count is 0. A suspended
// thread pauses at its next safe point: the start of Execute, entry to and return from
// Synchronize, the end of Sleep, or at once when it suspends itself.
//
// No exception leaves the thread: one that ends Execute is kept in FatalException(), and
// OnTerminate runs in the main thread when Execute has returned.
//
// Release a thread through TThread::Deleter (TThreadPtr, MakeThread): it stops the thread before
// the derived object is destroyed, which Execute may still be using. A suspended thread is not
// waited for: it never runs again, and its Synchronize request, if one waits, is dropped; it
// stays parked until the process ends, as the system's suspended threads do. A running thread
// is told to terminate and waited for, while the main thread keeps running Synchronize requests.
class TThread : public TObject {
  VCL_CLASS(TThread)

  TThread();
  ~TThread() override;
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;

  // Main thread. Resume throws EThread when the system cannot create the thread.
  void Resume();
  void Suspend();
  bool Suspended() const;

  void Terminate();
  bool Terminated() const;
  bool Finished() const;

  // Applied to the system thread as far as the system allows; a refusal is not an error.
  TThreadPriority Priority() const;
  void SetPriority(TThreadPriority priority);

  // Waits until Execute has returned, running Synchronize requests meanwhile when called in the
  // main thread. Throws EThread for a thread that was never resumed.
  void WaitFor();

  std::exception_ptr FatalException() const;
  // Set before Resume.
  void SetOnTerminate(TNotifyEvent handler);

  struct Deleter {
    void operator()(TThread* thread) const noexcept;
  };

protected:
  virtual void Execute() = 0;

  // Runs method in the main thread and waits for it; its exception is raised again here.
  // Called in the main thread, it runs method at once.
  void Synchronize(const std::function<void()>& method);
  // Sleeps for the whole time, whatever happens meanwhile, then pauses if suspended.
  void Sleep(std::uint32_t milliseconds);
  // The same until `deadline`.
  void SleepUntil(std::chrono::steady_clock::time_point deadline);

private:
  struct Control;

  static void ThreadMain(TThread* self, std::shared_ptr<Control> control);
  void Release() noexcept;

  std::shared_ptr<Control> control_;
  std::thread thread_;
};

template <typename T> using TThreadPtr = std::unique_ptr<T, TThread::Deleter>;

template <typename T, typename... Args>
requires std::derived_from<T, TThread> TThreadPtr<T> MakeThread(Args&&... args) {
  return TThreadPtr<T>(new T(std::forward<Args>(args)...));
}

} // namespace vcl
