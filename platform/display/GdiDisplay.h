// The Windows desktop through GDI: the screen's size and depth from GetDeviceCaps, grabs with
// BitBlt straight into a DIB section over the bitmap's own memory, the cursor from GetCursorInfo
// and GetIconInfo, window rectangles from GetWindowRect, hot keys from RegisterHotKey.
#pragma once

#include "display/Display.h"

namespace display {

class GdiDisplay final : public Display {
public:
  // The primary monitor's size.
  Size ScreenSize() override;
  // The virtual screen.
  TRect Desktop() override;
  PixelFormat Format() override;
  std::vector<RGBQUAD> Palette() override;
  // Memory that a DIB section is made over, so that a grab needs no copy.
  std::unique_ptr<PixelStore> Allocate(std::size_t size) override;
  void Grab(TPoint origin, const Surface& target) override;
  TPoint PointerPosition() override;
  std::optional<CursorImage> Cursor() override;
  // EnumDisplayMonitors' monitors, on the primary monitor's coordinates.
  std::vector<Monitor> Monitors() override;
  TRect WindowRect(HWND window) override;
  // RegisterHotKey on a message-only window of the calling thread, which must be the main
  // thread: presses arrive through its message loop (Application's waits run it).
  std::unique_ptr<HotKeyGrab> GrabHotKey(UINT modifiers, UINT virtualKey,
                                         std::function<void()> onPress) override;
};

} // namespace display
