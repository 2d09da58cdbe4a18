/*
 * Drives the process's one recording from a component: a timer thread raises OnTimer at a steady
 * interval, and hot keys arrive through a window of the component's own. The thread waits for each
 * slot of a schedule and hands the tick over through Synchronize; a handler that calls
 * CaptureScreen then adds a frame, preceded by repeats for the slots that were missed. Opening,
 * capturing and closing turn exceptions into result codes and leave the text for LastErrorMessage.
 * Property setters keep the thread and the hot key registrations in line with the fields, so later
 * changes must go through them.
 */
#include "QVR_SC.h"

#include "QVR_AVI.h"
#include "Schedule.h"
#include "vcl/MessageQueue.h"
#include "vcl/SysUtils.h"
#include "vcl/Units.h"

#include <exception>
#include <utility>

namespace QVR_SC {

namespace {

constexpr std::uint16_t kDefaultInterval = 100;
constexpr std::int32_t kMillisecondsPerSecond = 1000;

// Each recording call has a failure code of its own; the reason is in LastErrorMessage.
enum ResultCode : std::int32_t { rcOk = 0, rcOpenFailed = 1, rcFrameFailed = 2, rcCloseFailed = 3 };

} // namespace

const vcl::TClass& TTimerThread::StaticClass() {
  static const vcl::TClass cls = vcl::TClass::Define<TTimerThread, vcl::TThread>("TTimerThread");
  return cls;
}

// Runs for the life of the thread; UpdateTimer suspends and resumes it rather than ending it. The
// interval is read afresh in each pass, so a change needs no new thread.
void TTimerThread::Execute() {
  using Clock = QVR_AVI::Schedule::Clock;
  std::uint32_t interval = FInterval.load();
  QVR_AVI::Schedule schedule(std::chrono::milliseconds(interval), Clock::now());
  schedule.Next(Clock::now()); // the start; the first tick comes an interval later
  for (;;) {
    // A restart or a new interval starts the schedule again from now. Taking the first slot at
    // once puts the next tick a whole interval later, and time spent suspended is not counted as
    // missed slots.
    if (FRestart.exchange(false) || FInterval.load() != interval) {
      interval = FInterval.load();
      const auto now = Clock::now();
      schedule.SetPeriod(std::chrono::milliseconds(interval), now);
      schedule.Next(now);
    }
    const QVR_AVI::Schedule::Slot slot = schedule.Next(Clock::now());
    SleepUntil(slot.due);
    // The lambda refers to the local slot, so it relies on Synchronize returning only after the
    // call has run.
    Synchronize([this, &slot] { DoTimer(slot.skipped); });
    if (Terminated())
      return;
  }
}

void TTimerThread::DoTimer(std::int64_t Skipped) {
  // The destructor clears the tick's state even when the handler throws, so a later CaptureScreen
  // made by hand adds no repeats.
  struct InTick {
    TQVR_SCRCAP& owner;
    ~InTick() {
      owner.FInTick = false;
      owner.FTickSkipped = 0;
    }
  } inTick{*FOwner};
  FOwner->FInTick = true;
  FOwner->FTickSkipped = Skipped;
  FOwner->Timer();
}

// Indexed by TVirtKey, with vkNone and its code 0 first. The order must match both the enumeration
// and VirtKeyNames: an entry moved in one table alone would pair a key with the wrong code or
// name.
const std::uint32_t VirtKeyCodes[kVirtKeyCount] = {
    0,           VK_CANCEL, VK_BACK,      VK_TAB,      VK_CLEAR,   VK_RETURN,  VK_PAUSE,
    VK_CAPITAL,  VK_ESCAPE, VK_SPACE,     VK_PRIOR,    VK_NEXT,    VK_END,     VK_HOME,
    VK_LEFT,     VK_UP,     VK_RIGHT,     VK_DOWN,     VK_SELECT,  VK_EXECUTE, VK_SNAPSHOT,
    VK_INSERT,   VK_DELETE, VK_HELP,      '0',         '1',        '2',        '3',
    '4',         '5',       '6',          '7',         '8',        '9',        'A',
    'B',         'C',       'D',          'E',         'F',        'G',        'H',
    'I',         'J',       'K',          'L',         'M',        'N',        'O',
    'P',         'Q',       'R',          'S',         'T',        'U',        'V',
    'W',         'X',       'Y',          'Z',         0x60,       0x61,       0x62,
    0x63,        0x64,      0x65,         0x66,        0x67,       0x68,       0x69,
    VK_MULTIPLY, VK_ADD,    VK_SEPARATOR, VK_SUBTRACT, VK_DECIMAL, VK_DIVIDE,  0x70,
    0x71,        0x72,      0x73,         0x74,        0x75,       0x76,       0x77,
    0x78,        0x79,      0x7A,         0x7B,        0x7C,       0x7D,       0x7E,
    0x7F,        0x80,      0x81,         0x82,        0x83,       0x84,       0x85,
    0x86,        0x87,      VK_NUMLOCK,   VK_SCROLL,
};

const char* const VirtKeyNames[kVirtKeyCount] = {
    "vkNone",     "vkCancel",  "vkBack",      "vkTab",      "vkClear",   "vkReturn",  "vkPause",
    "vkCapital",  "vkEscape",  "vkSpace",     "vkPrior",    "vkNext",    "vkEnd",     "vkHome",
    "vkLeft",     "vkUp",      "vkRight",     "vkDown",     "vkSelect",  "vkExecute", "vkSnapshot",
    "vkInsert",   "vkDelete",  "vkHelp",      "vk0",        "vk1",       "vk2",       "vk3",
    "vk4",        "vk5",       "vk6",         "vk7",        "vk8",       "vk9",       "vkA",
    "vkB",        "vkC",       "vkD",         "vkE",        "vkF",       "vkG",       "vkH",
    "vkI",        "vkJ",       "vkK",         "vkL",        "vkM",       "vkN",       "vkO",
    "vkP",        "vkQ",       "vkR",         "vkS",        "vkT",       "vkU",       "vkV",
    "vkW",        "vkX",       "vkY",         "vkZ",        "vkNumpad0", "vkNumpad1", "vkNumpad2",
    "vkNumpad3",  "vkNumpad4", "vkNumpad5",   "vkNumpad6",  "vkNumpad7", "vkNumpad8", "vkNumpad9",
    "vkMultiply", "vkAdd",     "vkSeparator", "vkSubtract", "vkDecimal", "vkDivide",  "vkF1",
    "vkF2",       "vkF3",      "vkF4",        "vkF5",       "vkF6",      "vkF7",      "vkF8",
    "vkF9",       "vkF10",     "vkF11",       "vkF12",      "vkF13",     "vkF14",     "vkF15",
    "vkF16",      "vkF17",     "vkF18",       "vkF19",      "vkF20",     "vkF21",     "vkF22",
    "vkF23",      "vkF24",     "vkNumlock",   "vkScroll",
};

// The table holds letters by their upper-case codes, so 'a' (0x61) is folded to 'A' (0x41) and
// gives vkA. A code that is not in the table gives vkNone.
TVirtKey KeyToVirtKey(unsigned char Key) {
  const std::uint32_t code = (Key >= 'a' && Key <= 'z') ? Key - 'a' + 'A' : Key;
  for (int k = 0; k < kVirtKeyCount; ++k) {
    if (VirtKeyCodes[k] == code)
      return TVirtKey(k);
  }
  return vkNone;
}

THotKeyItem HotKeyItem(TVirtKey Key, THKModifiers Modifiers) {
  return THotKeyItem{Modifiers, Key, false};
}

const vcl::TClass& TWindowedComponent::StaticClass() {
  static const vcl::TClass cls =
      vcl::TClass::Define<TWindowedComponent, vcl::TComponent>("TWindowedComponent");
  return cls;
}

const vcl::TClass& TSysHotKey::StaticClass() {
  static const vcl::TClass cls = vcl::TClass::Define<TSysHotKey, TWindowedComponent>("TSysHotKey");
  return cls;
}

// Built on first use. Properties whose change must reach the thread or the hot keys are written
// through setters; OnHotKey goes straight to its field, since it is read only when a key arrives.
// Dispatch finds the two message handlers here.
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
          .Property("FinishedCodec", &T::GetFinishedCodec, &T::SetFinishedCodec)
          .Property("SoundSources", &T::GetSoundSources, &T::SetSoundSources)
          .Property("AVIFilename", &T::GetFilename, &T::SetFilename)
          .Property("HotKeysActive", &T::FActive, &T::SetActive)
          .Property("OnHotKey", &T::FOnHotKey, &T::FOnHotKey)
          .Message(WM_HOTKEY, &T::wmHotKey)
          .Message(WM_DESTROY, &T::wmDestroy);
  return cls;
}

TQVR_SCRCAP::TQVR_SCRCAP(vcl::TComponent* AOwner) : TComponent(AOwner) {
  // The fields are set directly because the setters use the thread, which does not exist yet.
  // MakeTimerThread then copies the interval and priority from them.
  FTimerEnabled = false;
  FTimerInterval = kDefaultInterval;
  FTimerThreadPriority = vcl::tpTimeCritical;
  MakeTimerThread();
  AutoInitialize();
}

TQVR_SCRCAP::~TQVR_SCRCAP() {
  // Suspended first, the thread is released without waiting, and no further tick arrives.
  FTimerEnabled = false;
  // With FTimerEnabled false this can only suspend the thread, not resume it.
  UpdateTimer();
  FTimerThread.reset();
  // The window goes before the list: its WM_DESTROY handler walks the list.
  Clear();
  if (FHandle != 0)
    vcl::DeallocateHWnd(FHandle);
}

void TQVR_SCRCAP::AutoInitialize() {
  FCaptureCursor = true;
  FCompressionOptions = false;
  FKeyFrameEvery = QVR_AVI::kDefaultKeyFrameEvery;
  // Set as a field, this registers nothing yet: Loaded does it for keys already in the list,
  // AddHotKey for those added later.
  FActive = true;
  FFilename = "tmp.avi";
}

void TQVR_SCRCAP::MakeTimerThread() {
  FTimerThread = vcl::MakeThread<TTimerThread>();
  FTimerThread->FOwner = this;
  FTimerThread->FInterval = FTimerInterval;
  FTimerThread->SetPriority(FTimerThreadPriority);
}

// Runs the routine and lets no exception out. A success stores an empty message, which clears the
// previous error. The lock is taken only to store the text, so reading the last error does not
// wait for a long close.
template <class Routine> std::int32_t TQVR_SCRCAP::Answer(std::int32_t failed, Routine routine) {
  std::string message;
  std::int32_t result = rcOk;
  try {
    routine();
  } catch (const std::exception& e) {
    message = e.what();
    result = failed;
  } catch (...) {
    message = "an error that gives no description";
    result = failed;
  }
  std::lock_guard lock(FLastErrorLock);
  FLastError = std::move(message);
  return result;
}

std::int32_t TQVR_SCRCAP::OpenAVI(const std::string& FileName) {
  // Checked outside Answer, so a zero interval reaches the caller as an exception, not as a result
  // code, and the last error stays as it was.
  if (FTimerInterval == 0)
    throw vcl::EDivByZero("Division by zero: the frame rate is 1000 div TimerInterval, which is 0");
  // The file plays at the rate the ticks come: a whole number of frames per second where the
  // interval divides a second, else 1000/interval exactly (OpenAVI's rate 0).
  std::int32_t frameRate =
      kMillisecondsPerSecond % FTimerInterval == 0 ? kMillisecondsPerSecond / FTimerInterval : 0;
  return Answer(rcOpenFailed, [&] {
    QVR_AVI::OpenAVI(FileName, FCompressionOptions, frameRate, FTimerInterval, FKeyFrameEvery,
                     FFinishedCodec, {}, QVR_AVI::SoundOf(FSoundSources));
  });
}

std::int32_t TQVR_SCRCAP::CaptureScreen() {
  return Answer(rcFrameFailed, [&] {
    // In a tick, the ticks skipped before it come first, as repeats; frames taken by hand are
    // one frame a call.
    if (FInTick)
      QVR_AVI::AddRepeats(std::exchange(FTickSkipped, 0));
    QVR_AVI::CapScreen(FCaptureCursor);
  });
}

// The timer is not stopped here: a tick that captures after the close gets rcFrameFailed, because
// no recording is open.
std::int32_t TQVR_SCRCAP::CloseAVI(QVR_AVI::WorkFile Work) {
  return Answer(rcCloseFailed, [Work] { QVR_AVI::CloseAVI(nullptr, Work); });
}

std::string TQVR_SCRCAP::LastErrorMessage() const {
  std::lock_guard lock(FLastErrorLock);
  return FLastError;
}

// Replaces the thread with a new one that takes its interval and priority from the fields, so the
// settings survive.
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
  // The thread reads its own copy of the interval, which must be stored before UpdateTimer resumes
  // it.
  FTimerThread->FInterval = Value;
  UpdateTimer();
}

// There is no test for an unchanged value, unlike in the other timer setters. An empty handler
// stops the ticks.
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

// Brings the thread in line with the fields: it runs only with a nonzero interval, the timer
// enabled and a handler set. Call it after changing any of these.
void TQVR_SCRCAP::UpdateTimer() {
  const bool wasRunning = !FTimerThread->Suspended();
  if (wasRunning)
    FTimerThread->Suspend();
  if (FTimerInterval != 0 && FTimerEnabled && FOnTimer) {
    // Only a thread that was at rest restarts its schedule. One paused just for this update keeps
    // its slots, so changing the priority, say, does not shift the ticks.
    if (!wasRunning)
      FTimerThread->FRestart = true;
    FTimerThread->Resume();
  }
}

void TQVR_SCRCAP::Timer() {
  if (FOnTimer)
    FOnTimer(this);
}

// ---- Hot keys ----------------------------------------------------------------------------------

void TQVR_SCRCAP::Loaded() {
  TComponent::Loaded();
  if (FActive)
    RegisterHotKeys();
}

// The list is kept when the keys are switched off, so switching them on again registers the same
// ones.
void TQVR_SCRCAP::SetActive(bool Value) {
  if (Value == FActive)
    return;
  FActive = Value;
  if (Value)
    RegisterHotKeys();
  else
    UnregisterHotKeys();
}

THotKeyItem TQVR_SCRCAP::AddHotKey(TVirtKey Key, THKModifiers Modifiers) {
  auto item = std::make_unique<THotKeyItem>();
  item->VirtKey = Key;
  item->Modifiers = Modifiers;
  const std::int32_t index = FHotKeys.Add(std::move(item));
  if (FActive)
    RegisterHotKeyNr(index);
  // Returns a copy, whose Registered tells whether the system accepted the key; it is false while
  // hot keys are inactive.
  return *FHotKeys[index];
}

void TQVR_SCRCAP::Add(THotKeyItem Item) {
  AddHotKey(Item.VirtKey, Item.Modifiers);
}

// An item's index is also its hot key id, and deleting shifts the later ones: without item 1, item
// 2 becomes 1. So all are unregistered under their old ids and registered again under the new
// ones.
void TQVR_SCRCAP::Delete(std::int32_t Index) {
  if (FActive)
    UnregisterHotKeys();
  FHotKeys.Delete(Index);
  if (FActive)
    RegisterHotKeys();
}

void TQVR_SCRCAP::Clear() {
  if (FActive)
    UnregisterHotKeys();
  FHotKeys.Clear();
}

THotKeyItem TQVR_SCRCAP::Get(std::int32_t Index) {
  return *FHotKeys[Index];
}

// The old combination is released before the item changes, since the new one takes the same id.
// The Registered flag of the item passed in is ignored.
void TQVR_SCRCAP::Put(std::int32_t Index, THotKeyItem Item) {
  THotKeyItem& item = *FHotKeys[Index];
  if (FActive)
    UnregisterHotKeyNr(Index);
  item.VirtKey = Item.VirtKey;
  item.Modifiers = Item.Modifiers;
  if (FActive)
    RegisterHotKeyNr(Index);
}

// The modifiers are tested one by one, so they combine freely: hkCtrl with hkAlt gives MOD_CONTROL
// | MOD_ALT.
std::int32_t TQVR_SCRCAP::ModifiersToFlag(THKModifiers Modifiers) {
  std::int32_t flags = 0;
  if (Modifiers & HKSet({hkShift}))
    flags |= MOD_SHIFT;
  if (Modifiers & HKSet({hkCtrl}))
    flags |= MOD_CONTROL;
  if (Modifiers & HKSet({hkAlt}))
    flags |= MOD_ALT;
  if (Modifiers & HKSet({hkExt}))
    flags |= MOD_WIN;
  return flags;
}

void TQVR_SCRCAP::RegisterHotKeyNr(std::int32_t Index) {
  THotKeyItem& item = *FHotKeys[Index];
  const std::uint32_t code = item.VirtKey < kVirtKeyCount ? VirtKeyCodes[item.VirtKey] : 0;
  const auto flags = static_cast<UINT>(ModifiersToFlag(item.Modifiers));
  // A refusal, for example of a combination another program holds, does not throw; it only leaves
  // Registered false.
  item.Registered = vcl::RegisterHotKey(GetHandle(), Index, flags, code) != FALSE;
}

void TQVR_SCRCAP::UnregisterHotKeyNr(std::int32_t Index) {
  THotKeyItem& item = *FHotKeys[Index];
  // Returning early makes repeated calls harmless and avoids creating a window just to release
  // nothing.
  if (!item.Registered)
    return;
  vcl::UnregisterHotKey(GetHandle(), Index);
  item.Registered = false;
}

void TQVR_SCRCAP::RegisterHotKeys() {
  for (std::int32_t k = 0; k < FHotKeys.Count(); ++k)
    RegisterHotKeyNr(k);
}

void TQVR_SCRCAP::UnregisterHotKeys() {
  for (std::int32_t k = 0; k < FHotKeys.Count(); ++k)
    UnregisterHotKeyNr(k);
}

// The window is made on first need, so a component without hot keys can do without one.
void TQVR_SCRCAP::HandleNeeded() {
  if (FHandle == 0)
    FHandle = vcl::AllocateHWnd([this](vcl::TMessage& Message) { WndProc(Message); });
}

HWND TQVR_SCRCAP::GetHandle() {
  HandleNeeded();
  return FHandle;
}

void TQVR_SCRCAP::WndProc(vcl::TMessage& Message) {
  Dispatch(Message);
}

// The id that arrives is the index the key was registered under, so a handler can pass it to Get.
void TQVR_SCRCAP::wmHotKey(TWMHotKey& Message) {
  if (FOnHotKey)
    FOnHotKey(this, Message.HotKey);
}

void TQVR_SCRCAP::wmDestroy(vcl::TWMNoParams& Message) {
  // The keys are registered to this window, so they are released before the message goes on to the
  // default handling.
  SetActive(false);
  vcl::TMessage passed{Message.Msg, 0, 0, Message.Result};
  DefaultHandler(passed);
}

void Register() {
  vcl::RegisterComponents("QVR", {&TQVR_SCRCAP::StaticClass()});
}

namespace {
// Form files can make the component as soon as the unit has started, in a design host or not.
void Initialization() {
  vcl::RegisterClass(TQVR_SCRCAP::StaticClass());
}
void Finalization() noexcept {
  vcl::UnRegisterClass(TQVR_SCRCAP::StaticClass());
}
// Ties the class's registration to the unit's start and its removal to the unit's end.
const vcl::TUnit unit("QVR_SC", Initialization, Finalization);
} // namespace

} // namespace QVR_SC
