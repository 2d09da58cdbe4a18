// The capture component: an application places TQVR_SCRCAP, sets its properties and records
// through OpenAVI, CaptureScreen and CloseAVI, which answer with result codes; its timer thread
// raises OnTimer in the main thread every TimerInterval milliseconds.
#pragma once

#include "vcl/Classes.h"
#include "vcl/Threads.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace QVR_SC {

using vcl::TNotifyEvent;
using vcl::TThreadPriority;

// The hot-key event: Sender and the index of the hot key pressed.
using THotKeyEvent = vcl::TEvent<vcl::TObject*, std::int32_t>;

class TQVR_SCRCAP;

// Sleeps for the interval, has the owner's tick run in the main thread, and repeats.
class TTimerThread : public vcl::TThread {
  VCL_CLASS(TTimerThread)

  TQVR_SCRCAP* FOwner = nullptr;
  // Written by the main thread, read at the start of every sleep.
  std::atomic<std::uint32_t> FInterval{0};

  void DoTimer();

protected:
  void Execute() override;
};

class TQVR_SCRCAP : public vcl::TComponent {
  VCL_CLASS(TQVR_SCRCAP)

  explicit TQVR_SCRCAP(vcl::TComponent* AOwner);
  ~TQVR_SCRCAP() override;

  // Result codes: 0 when the recorder returned normally, 1, 2 or 3 when its open, frame or
  // close routine raised an error. OpenAVI throws EDivByZero when TimerInterval is 0.
  std::int32_t OpenAVI(const std::string& FileName);
  std::int32_t CaptureScreen();
  std::int32_t CloseAVI();
  // Replaces the timer thread by a new one, for instance after a handler's error ended it.
  void Reset();

  bool TimerEnabled() const { return FTimerEnabled; }
  void SetEnabled(bool Value);
  std::uint16_t TimerInterval() const { return FTimerInterval; }
  void SetInterval(std::uint16_t Value);
  const TNotifyEvent& OnTimer() const { return FOnTimer; }
  void SetOnTimer(TNotifyEvent Value);
  TThreadPriority TimerThreadPriority() const { return FTimerThreadPriority; }
  void SetThreadPriority(TThreadPriority Value);
  bool GetCaptureCursor() const { return FCaptureCursor; }
  void SetCaptureCursor(bool Value) { FCaptureCursor = Value; }
  bool GetCompressionOptions() const { return FCompressionOptions; }
  void SetCompressionOptions(bool Value) { FCompressionOptions = Value; }
  std::int32_t GetDwKeyFrameEvery() const { return FKeyFrameEvery; }
  void SetDwKeyFrameEvery(std::int32_t Value) { FKeyFrameEvery = Value; }
  std::string GetFilename() const { return FFilename; }
  void SetFilename(std::string Value) { FFilename = std::move(Value); }
  bool HotKeysActive() const { return FActive; }
  const THotKeyEvent& OnHotKey() const { return FOnHotKey; }
  void SetOnHotKey(THotKeyEvent Value) { FOnHotKey = std::move(Value); }

  // The current timer thread, to watch its state and priority.
  const TTimerThread& TimerThread() const { return *FTimerThread; }

protected:
  // One tick: raises OnTimer. Descendants may override it; it receives every tick.
  virtual void Timer();
  // Runs the timer thread exactly when TimerInterval is not 0, TimerEnabled is True and an
  // OnTimer handler is assigned; holds it suspended otherwise.
  void UpdateTimer();

private:
  friend class TTimerThread;

  void AutoInitialize();
  void MakeTimerThread();

  bool FTimerEnabled = false;
  std::uint16_t FTimerInterval = 100;
  TNotifyEvent FOnTimer;
  vcl::TThreadPtr<TTimerThread> FTimerThread;
  TThreadPriority FTimerThreadPriority = vcl::tpTimeCritical;
  bool FCaptureCursor = true;
  bool FCompressionOptions = false;
  std::int32_t FKeyFrameEvery = 200;
  std::string FFilename;
  bool FActive = true;
  THotKeyEvent FOnHotKey;
};

} // namespace QVR_SC
