// The capture component: an application places TQVR_SCRCAP, sets its properties and records
// through OpenAVI, CaptureScreen and CloseAVI, which answer with result codes; its timer thread
// raises OnTimer in the main thread every TimerInterval milliseconds.
#pragma once

#include "QVR_AVI.h"
#include "vcl/Classes.h"
#include "vcl/Messages.h"
#include "vcl/Threads.h"

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>

namespace QVR_SC {

using vcl::TNotifyEvent;
using vcl::TThreadPriority;

// ---- Hot keys ----------------------------------------------------------------------------------

enum THKModifier : std::uint8_t { hkNone, hkShift, hkCtrl, hkAlt, hkExt };
// A set of THKModifier: bit n is set when the literal of ordinal n is a member.
using THKModifiers = std::uint8_t;
constexpr THKModifiers HKSet(std::initializer_list<THKModifier> members) {
  THKModifiers set = 0;
  for (THKModifier m : members)
    set = THKModifiers(set | (1u << m));
  return set;
}

// The keys that can be hot keys, in the order of their virtual-key codes.
enum TVirtKey : std::uint8_t {
  vkNone,
  vkCancel,
  vkBack,
  vkTab,
  vkClear,
  vkReturn,
  vkPause,
  vkCapital,
  vkEscape,
  vkSpace,
  vkPrior,
  vkNext,
  vkEnd,
  vkHome,
  vkLeft,
  vkUp,
  vkRight,
  vkDown,
  vkSelect,
  vkExecute,
  vkSnapshot,
  vkInsert,
  vkDelete,
  vkHelp,
  vk0,
  vk1,
  vk2,
  vk3,
  vk4,
  vk5,
  vk6,
  vk7,
  vk8,
  vk9,
  vkA,
  vkB,
  vkC,
  vkD,
  vkE,
  vkF,
  vkG,
  vkH,
  vkI,
  vkJ,
  vkK,
  vkL,
  vkM,
  vkN,
  vkO,
  vkP,
  vkQ,
  vkR,
  vkS,
  vkT,
  vkU,
  vkV,
  vkW,
  vkX,
  vkY,
  vkZ,
  vkNumpad0,
  vkNumpad1,
  vkNumpad2,
  vkNumpad3,
  vkNumpad4,
  vkNumpad5,
  vkNumpad6,
  vkNumpad7,
  vkNumpad8,
  vkNumpad9,
  vkMultiply,
  vkAdd,
  vkSeparator,
  vkSubtract,
  vkDecimal,
  vkDivide,
  vkF1,
  vkF2,
  vkF3,
  vkF4,
  vkF5,
  vkF6,
  vkF7,
  vkF8,
  vkF9,
  vkF10,
  vkF11,
  vkF12,
  vkF13,
  vkF14,
  vkF15,
  vkF16,
  vkF17,
  vkF18,
  vkF19,
  vkF20,
  vkF21,
  vkF22,
  vkF23,
  vkF24,
  vkNumlock,
  vkScroll,
};
inline constexpr int kVirtKeyCount = vkScroll + 1;
// The Windows virtual-key code of each TVirtKey.
extern const std::uint32_t VirtKeyCodes[kVirtKeyCount];
// The literals' names, for people ("vkSpace").
extern const char* const VirtKeyNames[kVirtKeyCount];

struct THotKeyItem {
  THKModifiers Modifiers = 0;
  TVirtKey VirtKey = vkNone;
  bool Registered = false;
};
static_assert(sizeof(THotKeyItem) == 3);

// The hot-key event: Sender and the index of the hot key pressed.
using THotKeyEvent = vcl::TEvent<vcl::TObject*, std::int32_t>;

// WM_HOTKEY as its handler sees it: the identifier is the low half of the first parameter.
struct TWMHotKey {
  UINT Msg = 0;
  std::uint16_t HotKey = 0;
  LRESULT Result = 0;
  explicit TWMHotKey(const vcl::TMessage& message)
      : Msg(message.Msg), HotKey(std::uint16_t(message.WParam & 0xffff)), Result(message.Result) {}
};

// Declared for applications that expect them; nothing here derives from them.
class TWindowedComponent : public vcl::TComponent {
  VCL_CLASS(TWindowedComponent)
  using TComponent::TComponent;
};
class TSysHotKey : public TWindowedComponent {
  VCL_CLASS(TSysHotKey)
  using TWindowedComponent::TWindowedComponent;
};

// The key of a character: letters of either case, digits and the space find their keys; any
// other character finds the key whose code equals its character code, or vkNone.
TVirtKey KeyToVirtKey(unsigned char Key);
THotKeyItem HotKeyItem(TVirtKey Key, THKModifiers Modifiers);

// Puts TQVR_SCRCAP on the palette page "QVR". A design host calls it when it installs a package;
// a run-time load never does.
void Register();

class TQVR_SCRCAP;

// Has the owner's tick run in the main thread every interval, on an absolute schedule: ticks
// start an interval apart however long each took, and a tick that would start late is skipped
// (the next one says how many were), so that ticks never overlap or pile up.
class TTimerThread : public vcl::TThread {
  VCL_CLASS(TTimerThread)

  TQVR_SCRCAP* FOwner = nullptr;
  // Written by the main thread, read before every sleep; a new interval starts the schedule again.
  std::atomic<std::uint32_t> FInterval{0};
  // Set by the main thread when it resumes the thread: the schedule starts again from then, so
  // that the time it was held is not taken for ticks it missed.
  std::atomic<bool> FRestart{false};

  void DoTimer(std::int64_t Skipped);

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
  // The second pass goes through the work file `Work` (QVR_AVI::CloseAVI's).
  std::int32_t CloseAVI(QVR_AVI::WorkFile Work = QVR_AVI::WorkFile::Current);
  // Why the last of those three failed, in words ("Could not add frame: ..."); empty when the
  // last one answered 0. Any thread may ask.
  std::string LastErrorMessage() const;
  // Replaces the timer thread by a new one, for instance after a handler's error ended it.
  void Reset();
  // After a form file: registers the hot keys when they are active.
  void Loaded() override;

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
  // The finished file's codec (a four-character code such as "H264"); empty, the default, keeps
  // the colour mode's default codec.
  std::string GetFinishedCodec() const { return FFinishedCodec; }
  void SetFinishedCodec(std::string Value) { FFinishedCodec = std::move(Value); }
  // The sound recorded beside the pictures: "desktop" (what the desktop plays), "microphone",
  // and sound sources by name, separated by commas, mixed into one track; empty, the default,
  // records none. A source that cannot be had makes OpenAVI fail (code 1).
  std::string GetSoundSources() const { return FSoundSources; }
  void SetSoundSources(std::string Value) { FSoundSources = std::move(Value); }
  std::string GetFilename() const { return FFilename; }
  void SetFilename(std::string Value) { FFilename = std::move(Value); }
  bool HotKeysActive() const { return FActive; }
  void SetActive(bool Value);
  const THotKeyEvent& OnHotKey() const { return FOnHotKey; }
  void SetOnHotKey(THotKeyEvent Value) { FOnHotKey = std::move(Value); }

  // Hot keys: a list whose positions are the identifiers that OnHotKey reports. Items are
  // handed out as copies. Positions outside the list throw EListError.
  THotKeyItem AddHotKey(TVirtKey Key, THKModifiers Modifiers);
  void Add(THotKeyItem Item);
  void Delete(std::int32_t Index);
  void Clear();
  THotKeyItem Get(std::int32_t Index);
  void Put(std::int32_t Index, THotKeyItem Item);
  std::int32_t GetCount() const { return FHotKeys.Count(); }

  static std::int32_t ModifiersToFlag(THKModifiers Modifiers);
  // The hidden window that the registrations are bound to; made on the first registration.
  bool HandleAllocated() const { return FHandle != 0; }
  void HandleNeeded();
  HWND GetHandle();

  // The current timer thread, to watch its state and priority.
  const TTimerThread& TimerThread() const { return *FTimerThread; }

protected:
  // The hidden window's procedure: WM_HOTKEY and WM_DESTROY reach their handlers, any other
  // message is answered with 0.
  virtual void WndProc(vcl::TMessage& Message);
  void wmHotKey(TWMHotKey& Message);
  void wmDestroy(vcl::TWMNoParams& Message);
  void RegisterHotKeyNr(std::int32_t Index);
  void UnregisterHotKeyNr(std::int32_t Index);
  void RegisterHotKeys();
  void UnregisterHotKeys();

  // One tick: raises OnTimer. Descendants may override it; it receives every tick.
  virtual void Timer();
  // Runs the timer thread exactly when TimerInterval is not 0, TimerEnabled is True and an
  // OnTimer handler is assigned; holds it suspended otherwise.
  void UpdateTimer();

private:
  friend class TTimerThread;

  void AutoInitialize();
  void MakeTimerThread();
  // Runs one of the recorder's routines: 0, and no message, when it returns; `failed`, keeping
  // its error's message, when it raises one.
  template <class Routine> std::int32_t Answer(std::int32_t failed, Routine routine);

  bool FTimerEnabled = false;
  std::uint16_t FTimerInterval = 100;
  // While a tick runs: the ticks skipped just before it, which its first CaptureScreen writes as
  // repeats of the last picture, so that the recording keeps to the schedule.
  bool FInTick = false;
  std::int64_t FTickSkipped = 0;
  TNotifyEvent FOnTimer;
  vcl::TThreadPtr<TTimerThread> FTimerThread;
  TThreadPriority FTimerThreadPriority = vcl::tpTimeCritical;
  bool FCaptureCursor = true;
  bool FCompressionOptions = false;
  std::int32_t FKeyFrameEvery = 200;
  std::string FFinishedCodec;
  std::string FSoundSources;
  std::string FFilename;
  bool FActive = true;
  THotKeyEvent FOnHotKey;
  vcl::TList<std::unique_ptr<THotKeyItem>> FHotKeys;
  HWND FHandle = 0;
  mutable std::mutex FLastErrorLock; // the timer thread may capture while another thread asks
  std::string FLastError;
};

} // namespace QVR_SC
