/*
 * Answers the Display interface with calls into winsys, turning its arrays and structs into this
 * library's types. Screen size, format and palette are asked afresh on each call rather than kept,
 * so Grab checks the surface against the screen as it is at that moment. Grab copies straight into
 * memory that came from Allocate, and takes other memory through a temporary section.
 */
#include "display/GdiDisplay.h"

#include "win32/SystemGdi.h"
#include "win32/SystemHotKeys.h"

#include <algorithm>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace display {

namespace {

// Runs a call into the system, turning its failure into this library's display error.
template <typename F> auto Checked(F&& call) {
  // Only std::runtime_error and what derives from it is translated; others, such as
  // std::bad_alloc, pass through unchanged.
  try {
    return std::forward<F>(call)();
  } catch (const std::runtime_error& e) {
    throw Error(e.what());
  }
}

// A type of its own lets Grab recognise memory from Allocate by dynamic_cast and reach the section
// behind it.
class SectionStore final : public PixelStore {
public:
  explicit SectionStore(std::size_t size) : memory_(size) {}
  std::uint8_t* Data() override { return memory_.Data(); }
  std::size_t Size() const override { return memory_.Size(); }
  winsys::SectionMemory& Memory() { return memory_; }

private:
  winsys::SectionMemory memory_;
};

winsys::DibLayout LayoutOf(const PixelFormat& format, const std::vector<RGBQUAD>& palette) {
  winsys::DibLayout layout;
  layout.bitsPerPixel = format.bitsPerPixel;
  layout.redMask = format.redMask;
  layout.greenMask = format.greenMask;
  layout.blueMask = format.blueMask;
  for (const RGBQUAD& c : palette)
    layout.colors.push_back({c.rgbBlue, c.rgbGreen, c.rgbRed, 0});
  return layout;
}

} // namespace

Size GdiDisplay::ScreenSize() {
  const winsys::ScreenInfo screen = Checked(winsys::QueryScreen);
  return {screen.width, screen.height};
}

TRect GdiDisplay::Desktop() {
  const std::array<int, 4> r = Checked(winsys::VirtualScreen);
  return {r[0], r[1], r[2], r[3]};
}

PixelFormat GdiDisplay::Format() {
  const int bits = Checked(winsys::QueryScreen).bitsPerPixel;
  // 32 bits a pixel hold 8-bit red, green and blue.
  return bits == 32 ? PixelFormat{24, 32, 0xFF0000, 0x00FF00, 0x0000FF}
                    : PixelFormat::ForDepth(bits);
}

std::vector<RGBQUAD> GdiDisplay::Palette() {
  const PixelFormat format = Format();
  if (!format.Palettized())
    return {};
  std::vector<RGBQUAD> palette;
  // One entry for each value a pixel can take: 8 bits ask for 256.
  for (const auto& c : Checked([&] { return winsys::SystemPalette(1 << format.bitsPerPixel); }))
    palette.push_back({c[0], c[1], c[2], 0});
  return palette;
}

std::unique_ptr<PixelStore> GdiDisplay::Allocate(std::size_t size) {
  return Checked([&] { return std::make_unique<SectionStore>(size); });
}

void GdiDisplay::Grab(TPoint origin, const Surface& target) {
  const PixelFormat format = Format();
  if (!(target.format == format))
    throw Error("screen grab into a bitmap of another pixel format");
  std::vector<RGBQUAD> palette = Palette();
  // Handed over before the clipping, so the caller gets the palette even when no pixel is copied.
  if (target.palette && format.Palettized())
    *target.palette = palette;
  const TRect desktop = Desktop();
  // Clips the request to the desktop, whose left and top may be negative. With origin.X = -10, a
  // width of 100 and a desktop starting at 0, left is 0 and right is 90; left - origin.X = 10 is
  // then the first surface column written. The right and bottom sums run in 64 bits so that a far
  // origin cannot overflow.
  const std::int32_t left = std::max(origin.X, desktop.Left);
  const std::int32_t top = std::max(origin.Y, desktop.Top);
  const auto right =
      std::int32_t(std::min<std::int64_t>(std::int64_t(origin.X) + target.width, desktop.Right));
  const auto bottom =
      std::int32_t(std::min<std::int64_t>(std::int64_t(origin.Y) + target.height, desktop.Bottom));
  // A request wholly off the desktop is no error: the surface keeps its pixels.
  if (right <= left || bottom <= top)
    return;
  const winsys::DibLayout layout = LayoutOf(format, palette);
  const std::size_t bytes = target.stride * std::size_t(target.height);
  auto grab = [&](winsys::SectionMemory& memory) {
    Checked([&] {
      memory.Grab(layout, target.width, target.height, left, top, left - origin.X, top - origin.Y,
                  right - left, bottom - top);
    });
  };
  // The direct path needs a surface that starts at the section's first byte, fits inside it and
  // uses the DIB stride, because memory.Grab is told the width and height but neither a stride nor
  // an offset. A null store fails the cast and takes the slower path.
  auto* section = dynamic_cast<SectionStore*>(target.store);
  if (section && target.bits == section->Data() && section->Size() >= bytes &&
      target.stride == win32::DibStride(target.width, format.bitsPerPixel)) {
    grab(section->Memory());
    return;
  }
  // Memory of the caller's own: through a section of ours, keeping what lies off the screen.
  SectionStore copy(bytes);
  // Copied in first because the whole block is copied back below; without this, the parts off the
  // desktop would lose what the caller had there.
  std::memcpy(copy.Data(), target.bits, bytes);
  grab(copy.Memory());
  std::memcpy(target.bits, copy.Data(), bytes);
}

TPoint GdiDisplay::PointerPosition() {
  const winsys::PointerPoint point = Checked(winsys::PointerPosition);
  return {point.x, point.y};
}

std::optional<CursorImage> GdiDisplay::Cursor() {
  std::optional<winsys::CursorShape> shape = Checked(winsys::CurrentCursor);
  if (!shape)
    return std::nullopt;
  return CursorImage{
      shape->width, shape->height, {shape->hotX, shape->hotY}, std::move(shape->argb)};
}

std::vector<Monitor> GdiDisplay::Monitors() {
  std::vector<Monitor> monitors;
  for (const winsys::MonitorArea& m : winsys::Monitors())
    monitors.push_back({m.name, {m.rect[0], m.rect[1], m.rect[2], m.rect[3]}, m.primary});
  // The fallback is a single monitor named "screen" that covers this class's Desktop(), the whole
  // virtual screen.
  if (monitors.empty())
    return Display::Monitors();
  return monitors;
}

TRect GdiDisplay::WindowRect(HWND window) {
  const auto rect = winsys::WindowRectangle(window);
  if (!rect) {
    std::ostringstream message;
    message << "GetWindowRect: no window 0x" << std::hex << window;
    throw Error(message.str());
  }
  return {(*rect)[0], (*rect)[1], (*rect)[2], (*rect)[3]};
}

namespace {

class GdiHotKeyGrab final : public HotKeyGrab {
public:
  // Takes over the registered key, which is destroyed together with the grab.
  explicit GdiHotKeyGrab(std::unique_ptr<winsys::HotKey> key) : key_(std::move(key)) {}

private:
  std::unique_ptr<winsys::HotKey> key_;
};

} // namespace

std::unique_ptr<HotKeyGrab> GdiDisplay::GrabHotKey(UINT modifiers, UINT virtualKey,
                                                   std::function<void()> onPress) {
  // Unknown bits are refused before anything is registered.
  if ((modifiers & ~kHotKeyModifiers) != 0)
    return nullptr;
  auto key = winsys::HotKey::Register(modifiers, virtualKey, std::move(onPress));
  if (!key)
    return nullptr;
  return std::make_unique<GdiHotKeyGrab>(std::move(key));
}

std::unique_ptr<Display> OpenSystemDisplay() {
  return std::make_unique<GdiDisplay>();
}

} // namespace display
