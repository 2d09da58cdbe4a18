/*
 * Turns a system-wide hot key into one callback per press, by way of a hidden message-only window.
 * Register creates the window and ties the HotKey to it; the window procedure then routes
 * WM_HOTKEY to Pressed and the timer to Tick, which polls for the key's release. The thread that
 * registers has to run a message loop, and has to destroy the key too, since a window belongs to
 * its thread.
 */
#include "win32/SystemHotKeys.h"

#include <mutex>
#include <windows.h>

namespace winsys {

namespace {

constexpr wchar_t kWindowClass[] = L"QvrHotKey";
constexpr int kHotKeyId = 1;
constexpr UINT_PTR kReleaseTimer = 1;
constexpr UINT kReleasePollMs = 20;

// What the window does not handle itself goes to DefWindowProc.
LRESULT CALLBACK HotKeyProcedure(HWND window, UINT msg, WPARAM wParam, LPARAM lParam) {
  // Null for messages sent during creation, before Register has stored the pointer.
  auto* key = reinterpret_cast<HotKey*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (key && msg == WM_HOTKEY) {
    key->Pressed();
    return 0;
  }
  if (key && msg == WM_TIMER && wParam == kReleaseTimer) {
    key->Tick();
    return 0;
  }
  return DefWindowProcW(window, msg, wParam, lParam);
}

} // namespace

std::unique_ptr<HotKey> HotKey::Register(unsigned modifiers, unsigned virtualKey,
                                         std::function<void()> onPress) {
  static std::once_flag registered;
  std::call_once(registered, [] {
    WNDCLASSEXW cls{};
    cls.cbSize = sizeof cls;
    cls.lpfnWndProc = HotKeyProcedure;
    cls.hInstance = GetModuleHandleW(nullptr);
    cls.lpszClassName = kWindowClass;
    RegisterClassExW(&cls);
  });
  std::unique_ptr<HotKey> key(new HotKey);
  key->onPress_ = std::move(onPress);
  key->virtualKey_ = virtualKey;
  HWND window = CreateWindowExW(0, kWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                GetModuleHandleW(nullptr), nullptr);
  if (!window)
    return nullptr;
  key->window_ = window;
  SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(key.get()));
  // On failure `key` goes out of scope and its destructor destroys the window.
  if (!RegisterHotKey(window, kHotKeyId, modifiers | MOD_NOREPEAT, virtualKey))
    return nullptr;
  return key;
}

void HotKey::Pressed() {
  if (held_)
    return;
  // Without a timer `held_` stays false, or no Tick would ever clear it and later presses would be
  // ignored.
  held_ = SetTimer(static_cast<HWND>(window_), kReleaseTimer, kReleasePollMs, nullptr) != 0;
  onPress_();
}

void HotKey::Tick() {
  // The top bit says that the key is down now.
  if (GetAsyncKeyState(static_cast<int>(virtualKey_)) & 0x8000)
    return;
  held_ = false;
  KillTimer(static_cast<HWND>(window_), kReleaseTimer);
}

HotKey::~HotKey() {
  auto window = static_cast<HWND>(window_);
  if (!window)
    return;
  UnregisterHotKey(window, kHotKeyId);
  KillTimer(window, kReleaseTimer);
  DestroyWindow(window);
}

} // namespace winsys
