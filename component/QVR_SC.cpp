#include "QVR_SC.h"

#include "QVR_AVI.h"
#include "vcl/SysUtils.h"

namespace QVR_SC {

namespace {

constexpr std::uint16_t kDefaultInterval = 100;
constexpr std::int32_t kMillisecondsPerSecond = 1000;

enum ResultCode : std::int32_t { rcOk = 0, rcOpenFailed = 1, rcFrameFailed = 2, rcCloseFailed = 3 };

} // namespace

const vcl::TClass& TTimerThread::StaticClass() {
  static const vcl::TClass cls = vcl::TClass::Define<TTimerThread, vcl::TThread>("TTimerThread");
  return cls;
}

void TTimerThread::Execute() {
  for (;;) {
    Sleep(FInterval.load());
    Synchronize([this] { DoTimer(); });
    if (Terminated())
      return;
  }
}

void TTimerThread::DoTimer() {
  FOwner->Timer();
}

const vcl::TClass& TQVR_SCRCAP::StaticClass() {
  using T = TQVR_SCRCAP;
  static const vcl::TClass cls =
      vcl::TClass::Define<T, vcl::TComponent>("TQVR_SCRCAP")
          .Property("TimerEnabled", &T::FTimerEnabled, &T::SetEnabled, vcl::Default(true))
          .Property("TimerInterval", &T::FTimerInterval, &T::SetInterval,
                    vcl::Default(kDefaultInterval))
          .Property("OnTimer", &T::FOnTimer, &T::SetOnTimer)
          .Property("TimerThreadPriority", &T::FTimerThreadPriority, &T::SetThreadPriority)
          .Property("CaptureCursor", &T::GetCaptureCursor, &T::SetCaptureCursor,
                    vcl::Default(false))
          .Property("CompressionOptions", &T::GetCompressionOptions, &T::SetCompressionOptions,
                    vcl::Default(false))
          .Property("KeyFrameEvery", &T::GetDwKeyFrameEvery, &T::SetDwKeyFrameEvery,
                    vcl::Default(QVR_AVI::kDefaultKeyFrameEvery))
          .Property("AVIFilename", &T::GetFilename, &T::SetFilename)
          .Property("HotKeysActive", &T::FActive, &T::FActive)
          .Property("OnHotKey", &T::FOnHotKey, &T::FOnHotKey);
  return cls;
}

TQVR_SCRCAP::TQVR_SCRCAP(vcl::TComponent* AOwner) : TComponent(AOwner) {
  FTimerEnabled = false;
  FTimerInterval = kDefaultInterval;
  FTimerThreadPriority = vcl::tpTimeCritical;
  MakeTimerThread();
  AutoInitialize();
}

TQVR_SCRCAP::~TQVR_SCRCAP() {
  // Suspended first, the thread is released without waiting, and no further tick arrives.
  FTimerEnabled = false;
  UpdateTimer();
  FTimerThread.reset();
}

void TQVR_SCRCAP::AutoInitialize() {
  FCaptureCursor = true;
  FCompressionOptions = false;
  FKeyFrameEvery = QVR_AVI::kDefaultKeyFrameEvery;
  FActive = true;
  FFilename = "tmp.avi";
}

void TQVR_SCRCAP::MakeTimerThread() {
  FTimerThread = vcl::MakeThread<TTimerThread>();
  FTimerThread->FOwner = this;
  FTimerThread->FInterval = FTimerInterval;
  FTimerThread->SetPriority(FTimerThreadPriority);
}

std::int32_t TQVR_SCRCAP::OpenAVI(const std::string& FileName) {
  if (FTimerInterval == 0)
    throw vcl::EDivByZero("Division by zero: the frame rate is 1000 div TimerInterval, which is 0");
  std::int32_t frameRate = kMillisecondsPerSecond / FTimerInterval;
  try {
    QVR_AVI::OpenAVI(FileName, FCompressionOptions, frameRate, FTimerInterval, FKeyFrameEvery);
    return rcOk;
  } catch (...) {
    return rcOpenFailed;
  }
}

std::int32_t TQVR_SCRCAP::CaptureScreen() {
  try {
    QVR_AVI::CapScreen(FCaptureCursor);
    return rcOk;
  } catch (...) {
    return rcFrameFailed;
  }
}

std::int32_t TQVR_SCRCAP::CloseAVI() {
  try {
    QVR_AVI::CloseAVI();
    return rcOk;
  } catch (...) {
    return rcCloseFailed;
  }
}

void TQVR_SCRCAP::Reset() {
  FTimerThread.reset();
  MakeTimerThread();
  UpdateTimer();
}

void TQVR_SCRCAP::SetEnabled(bool Value) {
  if (Value == FTimerEnabled)
    return;
  FTimerEnabled = Value;
  UpdateTimer();
}

void TQVR_SCRCAP::SetInterval(std::uint16_t Value) {
  if (Value == FTimerInterval)
    return;
  FTimerInterval = Value;
  FTimerThread->FInterval = Value;
  UpdateTimer();
}

void TQVR_SCRCAP::SetOnTimer(TNotifyEvent Value) {
  FOnTimer = std::move(Value);
  UpdateTimer();
}

void TQVR_SCRCAP::SetThreadPriority(TThreadPriority Value) {
  if (Value == FTimerThreadPriority)
    return;
  FTimerThreadPriority = Value;
  FTimerThread->SetPriority(Value);
  UpdateTimer();
}

void TQVR_SCRCAP::UpdateTimer() {
  if (!FTimerThread->Suspended())
    FTimerThread->Suspend();
  if (FTimerInterval != 0 && FTimerEnabled && FOnTimer)
    FTimerThread->Resume();
}

void TQVR_SCRCAP::Timer() {
  if (FOnTimer)
    FOnTimer(this);
}

} // namespace QVR_SC
