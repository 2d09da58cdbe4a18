// System-wide hot keys through user32, in plain types, for the display backend.
#pragma once

#include <functional>
#include <memory>

namespace winsys {

// A key combination registered with RegisterHotKey on a message-only window of the calling
// thread, with MOD_NOREPEAT: one press however long the key is held. Wine posts WM_HOTKEY for
// every auto-repeat all the same, so after a press the key counts again only once it has been
// seen released. `onPress` runs in that
// thread, from whatever message loop it runs (its own, or a modal one of Windows). The
// destructor unregisters it and destroys the window; it must run in the same thread.
class HotKey {
public:
  // Null when Windows refuses the combination (another program holds it, or it is not a key).
  static std::unique_ptr<HotKey> Register(unsigned modifiers, unsigned virtualKey,
                                          std::function<void()> onPress);
  ~HotKey();
  HotKey(const HotKey&) = delete;
  HotKey& operator=(const HotKey&) = delete;
  // For the window procedure: a WM_HOTKEY, and a tick of the timer that watches for the
  // key's release.
  void Pressed();
  void Tick();

private:
  HotKey() = default;

  void* window_ = nullptr; // the HWND
  unsigned virtualKey_ = 0;
  bool held_ = false;
  std::function<void()> onPress_;
};

} // namespace winsys
