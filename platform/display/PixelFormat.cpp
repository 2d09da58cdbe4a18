#include "PixelFormat.h"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>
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

void ThrowUnsupportedBitsPerPixel(int bitsPerPixel) {
  throw std::invalid_argument("unsupported bits per pixel " + std::to_string(bitsPerPixel));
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

namespace {

// Fills the table with the nearest of up to N palette entries for the centre of every cell. Each
// candidate is keyed (squared distance << 8 | index), so that the smallest key is the nearest
// entry and, among equally near ones, the first, as NearestIndex picks it; the minimum over a
// fixed N compiles to vector instructions. Entries past the palette's end lie too far to win.
template <std::size_t N>
__attribute__((always_inline)) inline void FillNearest(std::span<const RGBQUAD> palette,
                                                       std::vector<std::uint8_t>& table) {
  constexpr int kCellsPerChannel = 64;
  constexpr int kOutside = 1000;
  std::array<int, N> red, green, blue;
  for (std::size_t k = 0; k < N; ++k) {
    bool used = k < palette.size();
    red[k] = used ? palette[k].rgbRed : kOutside;
    green[k] = used ? palette[k].rgbGreen : kOutside;
    blue[k] = used ? palette[k].rgbBlue : kOutside;
  }
  // The blue part of each key, with the index, for every blue cell.
  std::vector<std::array<std::int32_t, kCellsPerChannel>> blueKeys(N);
  for (std::size_t k = 0; k < N; ++k)
    for (int b = 0; b < kCellsPerChannel; ++b) {
      int d = blue[k] - (b << 2 | 2);
      blueKeys[k][std::size_t(b)] = std::int32_t(d * d) << 8 | std::int32_t(k);
    }
  std::array<std::int32_t, kCellsPerChannel> best;
  for (int r = 0; r < kCellsPerChannel; ++r)
    for (int g = 0; g < kCellsPerChannel; ++g) {
      best.fill(std::numeric_limits<std::int32_t>::max());
      for (std::size_t k = 0; k < N; ++k) {
        int dr = red[k] - (r << 2 | 2), dg = green[k] - (g << 2 | 2);
        const std::int32_t redGreen = std::int32_t(dr * dr + dg * dg) << 8;
        const std::array<std::int32_t, kCellsPerChannel>& keys = blueKeys[k];
        for (std::size_t b = 0; b < kCellsPerChannel; ++b)
          best[b] = std::min(best[b], redGreen + keys[b]);
      }
      std::uint8_t* cells = &table[std::size_t(r) << 12 | std::size_t(g) << 6];
      for (std::size_t b = 0; b < kCellsPerChannel; ++b)
        cells[b] = std::uint8_t(best[b] & 0xFF);
    }
}

// The same with eight minima an instruction, where the processor has them: a 256-colour table
// is then built in a third of the time, which a one-shot grab notices.
__attribute__((target("avx2"))) void FillNearest16Avx2(std::span<const RGBQUAD> palette,
                                                       std::vector<std::uint8_t>& table) {
  FillNearest<16>(palette, table);
}
__attribute__((target("avx2"))) void FillNearest256Avx2(std::span<const RGBQUAD> palette,
                                                        std::vector<std::uint8_t>& table) {
  FillNearest<256>(palette, table);
}

} // namespace

NearestColorTable::NearestColorTable(std::span<const RGBQUAD> palette) : table_(1 << 18) {
  if (palette.size() > 256)
    throw std::invalid_argument("a palette has at most 256 colours");
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (palette.size() <= 16)
    avx2 ? FillNearest16Avx2(palette, table_) : FillNearest<16>(palette, table_);
  else
    avx2 ? FillNearest256Avx2(palette, table_) : FillNearest<256>(palette, table_);
  // A palette colour's own cell maps to it, so exact colours survive the reduction (the fixed
  // palettes keep their colours in distinct cells).
  for (std::size_t k = palette.size(); k-- > 0;)
    table_[Cell(palette[k].rgbRed, palette[k].rgbGreen, palette[k].rgbBlue)] = std::uint8_t(k);
}

const NearestColorTable& NearestColorTable::ForStandardPalette(int bitsPerPixel) {
  // Each is built on its first use only.
  switch (bitsPerPixel) {
  case 1: {
    static const NearestColorTable mono(kMonochrome);
    return mono;
  }
  case 4: {
    static const NearestColorTable vga(kVga);
    return vga;
  }
  case 8: {
    static const NearestColorTable halftone(kHalftone);
    return halftone;
  }
  default:
    throw std::invalid_argument("no standard palette for " + std::to_string(bitsPerPixel) +
                                " bits per pixel");
  }
}

} // namespace display
