// The Windows desktop through GDI and user32, in plain types, for the display backend (which
// speaks our own Win32-shaped types and so cannot include <windows.h>). Failures throw
// std::runtime_error naming the call and the system's error code.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace winsys {

struct ScreenInfo {
  int width = 0;
  int height = 0;
  int bitsPerPixel = 0; // GetDeviceCaps(BITSPIXEL) x PLANES
};
ScreenInfo QueryScreen();

// The system palette of a palettized screen, as blue, green, red, 0 quadruples.
std::vector<std::array<std::uint8_t, 4>> SystemPalette(int entries);

// How the grabbed pixels are laid out: bits per pixel, the channel masks for 16 and 32 bits, and
// the colour table for 8 bits and less (blue, green, red, 0 quadruples).
struct DibLayout {
  int bitsPerPixel = 0;
  std::uint32_t redMask = 0, greenMask = 0, blueMask = 0;
  std::vector<std::array<std::uint8_t, 4>> colors;
};

// Memory that device-independent bitmap sections are made over: a section of the paging file
// mapped into this process, so a grab writes straight into it with BitBlt.
class SectionMemory {
public:
  explicit SectionMemory(std::size_t size);
  ~SectionMemory();
  SectionMemory(const SectionMemory&) = delete;
  SectionMemory& operator=(const SectionMemory&) = delete;

  std::uint8_t* Data() { return data_; }
  std::size_t Size() const { return size_; }

  // Copies the screen rectangle at (x, y) of width x height pixels into the top-down rows of this
  // memory laid out as `layout` says, at column `dx`, row `dy` of a picture `pictureWidth` x
  // `pictureHeight` pixels. The rectangle must lie on the virtual screen.
  void Grab(const DibLayout& layout, int pictureWidth, int pictureHeight, int x, int y, int dx,
            int dy, int width, int height);

  struct Section;

private:
  void* mapping_ = nullptr;
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::unique_ptr<Section> section_; // the bitmap over this memory for the last layout
};

struct PointerPoint {
  int x = 0;
  int y = 0;
};
PointerPoint PointerPosition();

// The cursor showing now: premultiplied ARGB pixels at full size, and its hot spot; nothing when
// no cursor shows, or when it cannot be read (Wine keeps another process's cursor from us).
struct CursorShape {
  int width = 0;
  int height = 0;
  int hotX = 0;
  int hotY = 0;
  std::vector<std::uint32_t> argb;
};
std::optional<CursorShape> CurrentCursor();

// The window's rectangle with its frame (left, top, right, bottom); nothing for a window that
// does not exist.
std::optional<std::array<int, 4>> WindowRectangle(std::uintptr_t window);

// The virtual screen around every monitor (left, top, right, bottom), on the primary monitor's
// coordinates.
std::array<int, 4> VirtualScreen();

// A monitor: its device name, its rectangle on the virtual screen (left, top, right, bottom) and
// whether it is the primary one.
struct MonitorArea {
  std::string name;
  std::array<int, 4> rect{};
  bool primary = false;
};
// The monitors, in the order the system enumerates them.
std::vector<MonitorArea> Monitors();

} // namespace winsys
