// The row layout of uncompressed device-independent bitmaps, which X11 images with a 32-bit
// scanline pad share.
#pragma once

#include <cstddef>
#include <cstdint>

namespace win32 {

// Bytes per row: each row is padded to a whole number of DWORDs. A width below zero has none.
constexpr std::size_t DibStride(std::int64_t width, std::int64_t bitsPerPixel) {
  return width <= 0 ? 0 : static_cast<std::size_t>((width * bitsPerPixel + 31) / 32 * 4);
}

} // namespace win32
