/*
 * Announces waiting calls in two ways: a manual-reset event, and a message posted to a
 * message-only window. Whichever message loop runs on the window's thread dispatches that message
 * to SignalWindowProc, which runs runCalls through the pointer in the window's user data. Wait
 * discards the message instead and leaves the calls to its caller.
 */
#include "vcl/MessageSignal.h"
#include "vcl/SysUtils.h"

#include <atomic>
#include <mutex>
#include <string>
#include <windows.h>

namespace vcl {

namespace {

constexpr UINT kWakeMessage = WM_APP + 1;
constexpr wchar_t kWindowClass[] = L"QvrMessageSignal";

LRESULT CALLBACK SignalWindowProc(HWND window, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == kWakeMessage) {
    auto* runCalls =
        reinterpret_cast<std::function<void()>*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    // The user data is still zero for messages that arrive while the window is being created.
    if (runCalls)
      (*runCalls)();
    return 0;
  }
  return DefWindowProcW(window, msg, wParam, lParam);
}

} // namespace

struct MessageSignal::Impl {
  HANDLE event = nullptr;
  std::function<void()> runCalls;
  // Atomic because Raise may read it on another thread while Wait makes the window; while it is
  // null, Raise only sets the event.
  std::atomic<HWND> window{nullptr};

  // The hidden window belongs to the main thread, whose message loops dispatch to it.
  void MakeWindow() {
    static std::once_flag registered;
    std::call_once(registered, [] {
      WNDCLASSEXW cls{};
      cls.cbSize = sizeof cls;
      cls.lpfnWndProc = SignalWindowProc;
      cls.hInstance = GetModuleHandleW(nullptr);
      cls.lpszClassName = kWindowClass;
      RegisterClassExW(&cls);
    });
    HWND made = CreateWindowExW(0, kWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                GetModuleHandleW(nullptr), nullptr);
    if (!made)
      throw EOutOfResources("Cannot create the message queue's window: error " +
                            std::to_string(GetLastError()));
    SetWindowLongPtrW(made, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&runCalls));
    // Published last, so that Raise cannot post to a window whose user data is not yet set.
    window = made;
  }
};

MessageSignal::MessageSignal(std::function<void()> runCalls, bool onMainThread)
    : impl_(std::make_unique<Impl>()) {
  impl_->runCalls = std::move(runCalls);
  impl_->event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!impl_->event)
    throw EOutOfResources("Cannot create the message queue's event: error " +
                          std::to_string(GetLastError()));
  if (onMainThread)
    impl_->MakeWindow();
}

MessageSignal::~MessageSignal() {
  if (HWND window = impl_->window)
    DestroyWindow(window);
  CloseHandle(impl_->event);
}

void MessageSignal::Raise() {
  SetEvent(impl_->event);
  if (HWND window = impl_->window)
    PostMessageW(window, kWakeMessage, 0, 0);
}

void MessageSignal::Lower() {
  ResetEvent(impl_->event);
}

void MessageSignal::Wait(int timeoutMs) {
  // A window belongs to the thread that creates it, so this must run on the main thread.
  if (!impl_->window)
    impl_->MakeWindow();
  const DWORD timeout = timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs);
  // MWMO_INPUTAVAILABLE also returns for messages already seen but still queued, which would
  // otherwise not end the wait.
  const DWORD woke =
      MsgWaitForMultipleObjectsEx(1, &impl_->event, timeout, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
  // With one handle, WAIT_OBJECT_0 means the event and WAIT_OBJECT_0 + 1 means window messages.
  if (woke != WAIT_OBJECT_0 + 1)
    return;
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    // The caller runs the calls itself once the event is seen.
    if (msg.hwnd == impl_->window && msg.message == kWakeMessage)
      continue;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

void* MessageSignal::Event() const {
  return impl_->event;
}

} // namespace vcl
