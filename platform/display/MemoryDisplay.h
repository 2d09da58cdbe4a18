// A screen kept in memory, of any size and depth, with a settable pointer, cursor and windows,
// and faults that can be switched on: a grab that fails, a screen that changes size. It serves
// programs that record without an X server, and depths that X servers do not offer.
#pragma once

#include "display/Display.h"

#include <map>

namespace display {

class MemoryDisplay final : public Display {
public:
  // A black screen; palettized depths start with the fixed palette of their size.
  MemoryDisplay(std::int32_t width, std::int32_t height, int depth);

  Size ScreenSize() override;
  PixelFormat Format() override { return format_; }
  std::vector<RGBQUAD> Palette() override { return palette_; }
  void Grab(TPoint origin, const Surface& target) override;
  TPoint PointerPosition() override { return pointer_; }
  std::optional<CursorImage> Cursor() override { return cursor_; }
  TRect WindowRect(HWND window) override;
  // Every virtual key from 1 to 254 is on this keyboard.
  std::unique_ptr<HotKeyGrab> GrabHotKey(UINT modifiers, UINT virtualKey,
                                         std::function<void()> onPress) override;

  // The screen's pixels, for painting: top-down rows of win32::DibStride(width, bitsPerPixel)
  // bytes.
  std::uint8_t* Row(std::int32_t y) { return pixels_.data() + std::size_t(y) * stride_; }
  void SetPixel(std::int32_t x, std::int32_t y, RGBQUAD color);
  void SetPalette(std::vector<RGBQUAD> palette) { palette_ = std::move(palette); }
  void SetPointer(TPoint position) { pointer_ = position; }
  void SetCursor(std::optional<CursorImage> cursor) { cursor_ = std::move(cursor); }
  void SetWindow(HWND window, TRect rect) { windows_[window] = rect; }
  // Faults: every grab from now on throws; the screen takes a new size (black).
  void FailGrabs(bool fail) { failGrabs_ = fail; }
  void Resize(std::int32_t width, std::int32_t height);
  // Hot keys as the keyboard and other programs would act: a press of the combination (false
  // when no grab of this process holds it), and a combination that another program holds.
  bool PressHotKey(UINT modifiers, UINT virtualKey);
  void HoldElsewhere(UINT modifiers, UINT virtualKey, bool held);

  struct HotKeys;

private:
  PixelFormat format_;
  std::int32_t width_ = 0;
  std::int32_t height_ = 0;
  std::size_t stride_ = 0;
  std::vector<std::uint8_t> pixels_;
  std::vector<RGBQUAD> palette_;
  TPoint pointer_;
  std::optional<CursorImage> cursor_;
  std::map<HWND, TRect> windows_;
  bool failGrabs_ = false;
  std::shared_ptr<HotKeys> hotKeys_;
};

} // namespace display
