#include "display/MemoryDisplay.h"

#include <algorithm>
#include <cstring>

namespace display {

MemoryDisplay::MemoryDisplay(std::int32_t width, std::int32_t height, int depth)
    : format_(PixelFormat::ForDepth(depth)) {
  if (format_.Palettized()) {
    auto standard = StandardPalette(format_.bitsPerPixel);
    palette_.assign(standard.begin(), standard.end());
  }
  Resize(width, height);
}

Size MemoryDisplay::ScreenSize() {
  return {width_, height_};
}

void MemoryDisplay::Resize(std::int32_t width, std::int32_t height) {
  width_ = std::max(width, 0);
  height_ = std::max(height, 0);
  stride_ = Stride(width_, format_.bitsPerPixel);
  pixels_.assign(stride_ * std::size_t(height_), 0);
}

void MemoryDisplay::SetPixel(std::int32_t x, std::int32_t y, RGBQUAD color) {
  WritePixel(Row(y), x, format_.bitsPerPixel, FromColor(color, format_, palette_));
}

void MemoryDisplay::Grab(TPoint origin, const Surface& target) {
  if (failGrabs_)
    throw Error("screen grab failed (memory display set to fail)");
  if (!(target.format == format_))
    throw Error("screen grab into a bitmap of another pixel format");
  if (target.palette && format_.Palettized())
    *target.palette = palette_;
  std::int32_t left = std::max(origin.X, 0);
  std::int32_t top = std::max(origin.Y, 0);
  std::int32_t right = std::min<std::int64_t>(std::int64_t(origin.X) + target.width, width_);
  std::int32_t bottom = std::min<std::int64_t>(std::int64_t(origin.Y) + target.height, height_);
  const int bpp = format_.bitsPerPixel;
  for (std::int32_t y = top; y < bottom; ++y) {
    const std::uint8_t* from = Row(y);
    std::uint8_t* to = target.bits + std::size_t(y - origin.Y) * target.stride;
    if (bpp >= 8) {
      std::memcpy(to + std::size_t(left - origin.X) * (bpp / 8),
                  from + std::size_t(left) * (bpp / 8), std::size_t(right - left) * (bpp / 8));
    } else {
      for (std::int32_t x = left; x < right; ++x)
        WritePixel(to, x - origin.X, bpp, ReadPixel(from, x, bpp));
    }
  }
}

TRect MemoryDisplay::WindowRect(HWND window) {
  auto found = windows_.find(window);
  if (found == windows_.end())
    throw Error("no window " + std::to_string(window));
  return found->second;
}

} // namespace display
