// System-wide hot keys on an X server: passive key grabs on the root window, held by a connection
// of their own, whose key events a reader thread turns into press callbacks. The main thread
// never has to read the X connection itself.
#pragma once

#include "display/Display.h"

#include <memory>
#include <string>
#include <thread>

namespace display {

class X11HotKeys {
public:
  // Opens the connection, learns the keyboard and modifier maps and starts the reader. Throws
  // Error when the display cannot be opened.
  explicit X11HotKeys(const std::string& displayName);
  // Stops the reader; grabs still held keep the connection until they are released.
  ~X11HotKeys();
  X11HotKeys(const X11HotKeys&) = delete;
  X11HotKeys& operator=(const X11HotKeys&) = delete;

  // As Display::GrabHotKey.
  std::unique_ptr<HotKeyGrab> Grab(UINT modifiers, UINT virtualKey, std::function<void()> onPress);

  struct State;

private:
  std::shared_ptr<State> state_;
  std::thread reader_;
};

} // namespace display
