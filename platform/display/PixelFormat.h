// How the pixels of a screen or a device-dependent bitmap are stored, and the fixed palettes
// used when true colour is reduced to 16 or 256 colours.
#pragma once

#include "win32/DibStride.h"
#include "win32/Windows.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace display {

struct PixelFormat {
  int depth = 0;        // significant bits per pixel: 1, 4, 8, 15, 16, 24, 30 or 32
  int bitsPerPixel = 0; // storage bits per pixel: 1, 4, 8, 16, 24 or 32
  std::uint32_t redMask = 0, greenMask = 0, blueMask = 0; // zero for palettized formats

  bool Palettized() const { return bitsPerPixel <= 8; }
  friend bool operator==(const PixelFormat&, const PixelFormat&) = default;

  // The usual format of a display of this depth (32 is 8-bit RGB in 32-bit pixels); throws
  // std::invalid_argument for a depth we do not know.
  static PixelFormat ForDepth(int depth);
};

[[noreturn]] void ThrowUnsupportedBitsPerPixel(int bitsPerPixel);

// Raw pixel value at column x of a row, and its inverse. Inline, as conversions call them for
// every pixel.
inline std::uint32_t ReadPixel(const std::uint8_t* row, int x, int bitsPerPixel) {
  switch (bitsPerPixel) {
  case 1:
    return (row[x >> 3] >> (7 - (x & 7))) & 1u;
  case 4:
    return (x & 1) ? row[x >> 1] & 0x0Fu : row[x >> 1] >> 4;
  case 8:
    return row[x];
  case 16:
    return row[2 * x] | std::uint32_t(row[2 * x + 1]) << 8;
  case 24:
    return row[3 * x] | std::uint32_t(row[3 * x + 1]) << 8 | std::uint32_t(row[3 * x + 2]) << 16;
  case 32:
    return row[4 * x] | std::uint32_t(row[4 * x + 1]) << 8 | std::uint32_t(row[4 * x + 2]) << 16 |
           std::uint32_t(row[4 * x + 3]) << 24;
  default:
    ThrowUnsupportedBitsPerPixel(bitsPerPixel);
  }
}

inline void WritePixel(std::uint8_t* row, int x, int bitsPerPixel, std::uint32_t value) {
  switch (bitsPerPixel) {
  case 1: {
    std::uint8_t bit = std::uint8_t(0x80u >> (x & 7));
    row[x >> 3] = (value & 1) ? row[x >> 3] | bit : row[x >> 3] & ~bit;
    return;
  }
  case 4:
    row[x >> 1] = (x & 1) ? std::uint8_t((row[x >> 1] & 0xF0) | (value & 0x0F))
                          : std::uint8_t((row[x >> 1] & 0x0F) | (value & 0x0F) << 4);
    return;
  case 8:
    row[x] = std::uint8_t(value);
    return;
  default:
    for (int k = 0; k < bitsPerPixel / 8; ++k)
      row[x * bitsPerPixel / 8 + k] = std::uint8_t(value >> (8 * k));
  }
}

// The colour of a raw pixel value: through the palette for palettized formats, else by the
// masks, each channel widened to 8 bits by repeating its top bits (5 bits abcde -> abcdeabc).
RGBQUAD ToColor(std::uint32_t value, const PixelFormat& format, std::span<const RGBQUAD> palette);
// The raw value of a colour: nearest palette entry, or the channels narrowed into the masks.
std::uint32_t FromColor(RGBQUAD color, const PixelFormat& format, std::span<const RGBQUAD> palette);

// Index of the palette entry nearest to the colour (squared distance; the first on a tie).
int NearestIndex(std::span<const RGBQUAD> palette, RGBQUAD color);

// Fixed palettes: black and white; the 16 VGA colours; a 256-colour halftone palette (the
// 6 x 6 x 6 colour cube, then 40 greys, eight between each two greys of the cube).
std::span<const RGBQUAD> MonochromePalette();
std::span<const RGBQUAD> VgaPalette();
std::span<const RGBQUAD> HalftonePalette();
// The fixed palette for a palettized depth of 1, 4 or 8 bits.
std::span<const RGBQUAD> StandardPalette(int bitsPerPixel);

// Maps colours to the nearest entry of one palette, through a table indexed by the top six bits
// of each channel, so that a frame costs one look-up per pixel. Every colour of the palette
// itself maps to its own entry.
class NearestColorTable {
public:
  explicit NearestColorTable(std::span<const RGBQUAD> palette);
  std::uint8_t operator()(std::uint8_t r, std::uint8_t g, std::uint8_t b) const {
    return table_[Cell(r, g, b)];
  }
  // The shared tables of the fixed palettes, built on first use.
  static const NearestColorTable& ForStandardPalette(int bitsPerPixel);

private:
  static std::size_t Cell(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return std::size_t(r >> 2) << 12 | std::size_t(g >> 2) << 6 | std::size_t(b >> 2);
  }
  std::vector<std::uint8_t> table_;
};

} // namespace display
