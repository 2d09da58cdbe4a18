#include "PixelFormat.h"

#include <array>
#include <bit>
#include <stdexcept>
#include <string>

namespace display {

namespace {

constexpr RGBQUAD Rgb(BYTE r, BYTE g, BYTE b) {
  return RGBQUAD{b, g, r, 0};
}

constexpr std::array<RGBQUAD, 2> kMonochrome{Rgb(0, 0, 0), Rgb(255, 255, 255)};

constexpr std::array<RGBQUAD, 16> kVga{
    Rgb(0, 0, 0),       Rgb(128, 0, 0),   Rgb(0, 128, 0),   Rgb(128, 128, 0),
    Rgb(0, 0, 128),     Rgb(128, 0, 128), Rgb(0, 128, 128), Rgb(192, 192, 192),
    Rgb(128, 128, 128), Rgb(255, 0, 0),   Rgb(0, 255, 0),   Rgb(255, 255, 0),
    Rgb(0, 0, 255),     Rgb(255, 0, 255), Rgb(0, 255, 255), Rgb(255, 255, 255)};

constexpr int kCubeLevels = 6;
constexpr int kCubeStep = 51;
constexpr int kGreys = 40;

constexpr std::array<RGBQUAD, 256> MakeHalftone() {
  std::array<RGBQUAD, 256> p{};
  int k = 0;
  for (int r = 0; r < kCubeLevels; ++r)
    for (int g = 0; g < kCubeLevels; ++g)
      for (int b = 0; b < kCubeLevels; ++b)
        p[k++] = Rgb(BYTE(r * kCubeStep), BYTE(g * kCubeStep), BYTE(b * kCubeStep));
  // Eight greys in each gap between the cube's six, at least five apart from every other grey.
  constexpr int kGreysPerGap = kGreys / (kCubeLevels - 1);
  for (int gap = 0; gap < kCubeLevels - 1; ++gap)
    for (int i = 1; i <= kGreysPerGap; ++i) {
      BYTE v = BYTE(gap * kCubeStep + i * kCubeStep / (kGreysPerGap + 1));
      p[k++] = Rgb(v, v, v);
    }
  return p;
}
constexpr std::array<RGBQUAD, 256> kHalftone = MakeHalftone();

// Shift and width of a contiguous channel mask.
struct Channel {
  int shift;
  int bits;
};
Channel ChannelOf(std::uint32_t mask) {
  if (mask == 0)
    return {0, 0};
  return {std::countr_zero(mask), std::popcount(mask)};
}

BYTE Widen(std::uint32_t value, std::uint32_t mask) {
  Channel c = ChannelOf(mask);
  if (c.bits == 0)
    return 0;
  std::uint32_t v = (value & mask) >> c.shift;
  if (c.bits >= 8)
    return BYTE(v >> (c.bits - 8));
  // Repeat the channel's bits until eight are filled.
  std::uint32_t out = 0;
  int filled = 0;
  while (filled < 8) {
    out = (out << c.bits) | v;
    filled += c.bits;
  }
  return BYTE(out >> (filled - 8));
}

std::uint32_t Narrow(BYTE value, std::uint32_t mask) {
  Channel c = ChannelOf(mask);
  if (c.bits == 0)
    return 0;
  std::uint32_t v = c.bits >= 8 ? std::uint32_t(value) << (c.bits - 8) | (value >> (16 - c.bits))
                                : std::uint32_t(value) >> (8 - c.bits);
  return (v << c.shift) & mask;
}

} // namespace

PixelFormat PixelFormat::ForDepth(int depth) {
  switch (depth) {
  case 1:
  case 4:
  case 8:
    return {depth, depth, 0, 0, 0};
  case 15:
    return {15, 16, 0x7C00, 0x03E0, 0x001F};
  case 16:
    return {16, 16, 0xF800, 0x07E0, 0x001F};
  case 24:
    return {24, 24, 0xFF0000, 0x00FF00, 0x0000FF};
  case 30:
    return {30, 32, 0x3FF00000, 0x000FFC00, 0x000003FF};
  case 32:
    return {32, 32, 0xFF0000, 0x00FF00, 0x0000FF};
  default:
    throw std::invalid_argument("unsupported display depth " + std::to_string(depth));
  }
}

std::uint32_t ReadPixel(const std::uint8_t* row, int x, int bitsPerPixel) {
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
    throw std::invalid_argument("unsupported bits per pixel " + std::to_string(bitsPerPixel));
  }
}

void WritePixel(std::uint8_t* row, int x, int bitsPerPixel, std::uint32_t value) {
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

RGBQUAD ToColor(std::uint32_t value, const PixelFormat& format, std::span<const RGBQUAD> palette) {
  if (format.Palettized())
    return value < palette.size() ? palette[value] : RGBQUAD{};
  return RGBQUAD{Widen(value, format.blueMask), Widen(value, format.greenMask),
                 Widen(value, format.redMask), 0};
}

std::uint32_t FromColor(RGBQUAD color, const PixelFormat& format,
                        std::span<const RGBQUAD> palette) {
  if (format.Palettized())
    return std::uint32_t(NearestIndex(palette, color));
  return Narrow(color.rgbRed, format.redMask) | Narrow(color.rgbGreen, format.greenMask) |
         Narrow(color.rgbBlue, format.blueMask);
}

int NearestIndex(std::span<const RGBQUAD> palette, RGBQUAD color) {
  int best = 0;
  int bestDistance = 1 << 30;
  for (std::size_t k = 0; k < palette.size(); ++k) {
    int dr = palette[k].rgbRed - color.rgbRed;
    int dg = palette[k].rgbGreen - color.rgbGreen;
    int db = palette[k].rgbBlue - color.rgbBlue;
    int d = dr * dr + dg * dg + db * db;
    if (d < bestDistance) {
      bestDistance = d;
      best = int(k);
    }
  }
  return best;
}

std::span<const RGBQUAD> MonochromePalette() {
  return kMonochrome;
}
std::span<const RGBQUAD> VgaPalette() {
  return kVga;
}
std::span<const RGBQUAD> HalftonePalette() {
  return kHalftone;
}

std::span<const RGBQUAD> StandardPalette(int bitsPerPixel) {
  switch (bitsPerPixel) {
  case 1:
    return kMonochrome;
  case 4:
    return kVga;
  case 8:
    return kHalftone;
  default:
    throw std::invalid_argument("no standard palette for " + std::to_string(bitsPerPixel) +
                                " bits per pixel");
  }
}

NearestColorTable::NearestColorTable(std::span<const RGBQUAD> palette) : table_(1 << 18) {
  constexpr int kCellsPerChannel = 64;
  for (int r = 0; r < kCellsPerChannel; ++r)
    for (int g = 0; g < kCellsPerChannel; ++g)
      for (int b = 0; b < kCellsPerChannel; ++b) {
        RGBQUAD centre{BYTE(b << 2 | 2), BYTE(g << 2 | 2), BYTE(r << 2 | 2), 0};
        table_[std::size_t(r) << 12 | std::size_t(g) << 6 | std::size_t(b)] =
            std::uint8_t(NearestIndex(palette, centre));
      }
  // A palette colour's own cell maps to it, so exact colours survive the reduction (the fixed
  // palettes keep their colours in distinct cells).
  for (std::size_t k = palette.size(); k-- > 0;)
    table_[Cell(palette[k].rgbRed, palette[k].rgbGreen, palette[k].rgbBlue)] = std::uint8_t(k);
}

const NearestColorTable& NearestColorTable::ForStandardPalette(int bitsPerPixel) {
  static const NearestColorTable mono(kMonochrome), vga(kVga), halftone(kHalftone);
  switch (bitsPerPixel) {
  case 1:
    return mono;
  case 4:
    return vga;
  case 8:
    return halftone;
  default:
    throw std::invalid_argument("no standard palette for " + std::to_string(bitsPerPixel) +
                                " bits per pixel");
  }
}

} // namespace display
