/*
 * Works out and checks where the rows of an uncompressed picture lie, builds matching formats and
 * colour tables, and handles four-character codes byte by byte. MakeLayout is the gate: the H.264
 * codec tests its result before building an encoder, which then passes that Layout to
 * CheckFrameSize for each frame. RgbFormat checks no limits itself, so its sizes should come from
 * a layout that passed. Nothing here keeps state between calls.
 */
#include "avifile/codecs/Dib.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

namespace avifile::codecs::dib {

namespace {
constexpr unsigned kFourccChars = 4;
constexpr unsigned kCharBits = 8;
constexpr FOURCC kCharMask = 0xFF;
constexpr char kUnprintable = '?';
constexpr unsigned char kFirstPrintable = 0x20;
constexpr unsigned char kLastPrintable = 0x7E;
} // namespace

FOURCC LowerCase(FOURCC code) {
  FOURCC lower = 0;
  for (unsigned i = 0; i < kFourccChars; ++i) {
    auto c = static_cast<unsigned char>(code >> (i * kCharBits) & kCharMask);
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<unsigned char>(c - 'A' + 'a');
    }
    lower |= static_cast<FOURCC>(c) << (i * kCharBits);
  }
  return lower;
}

std::string FourccText(FOURCC code) {
  std::string text;
  for (unsigned i = 0; i < kFourccChars; ++i) {
    const auto c = static_cast<unsigned char>(code >> (i * kCharBits) & kCharMask);
    text += c >= kFirstPrintable && c <= kLastPrintable ? static_cast<char>(c) : kUnprintable;
  }
  return text;
}

std::optional<Layout> MakeLayout(LONG width, LONG height, unsigned bits) {
  // Widened before the sign is dropped, because -2147483648 has no positive 32-bit counterpart;
  // here it becomes 2147483648 and fails the size limit.
  const std::int64_t rows = std::llabs(static_cast<std::int64_t>(height));
  if (width <= 0 || rows == 0 || width > kMaxDimension || rows > kMaxDimension || bits == 0) {
    return std::nullopt;
  }
  Layout layout;
  layout.width = static_cast<std::uint32_t>(width);
  layout.height = static_cast<std::uint32_t>(rows);
  // A height of -480 gives 480 rows with topDown set, so RowOffset(0), the bottom row, is stored
  // row 479.
  layout.topDown = height < 0;
  layout.bits = bits;
  layout.stride = win32::DibStride(layout.width, bits);
  // Sides within the limit can still be too much together: 32768 x 32768 at 32 bits takes 2^32
  // bytes, which 32-bit arithmetic would wrap to 0.
  const std::uint64_t bytes = static_cast<std::uint64_t>(layout.stride) * layout.height;
  if (bytes > kMaxImageBytes) {
    return std::nullopt;
  }
  layout.imageBytes = static_cast<std::size_t>(bytes);
  return layout;
}

std::vector<RGBQUAD> FullPalette(std::span<const RGBQUAD> palette, unsigned bits) {
  std::vector<RGBQUAD> full(std::size_t{1} << bits, RGBQUAD{});
  // The smaller count also cuts a table that is too long: at 4 bits, entries past the 16th are
  // dropped.
  std::copy_n(palette.begin(), std::min(palette.size(), full.size()), full.begin());
  return full;
}

VideoFormat RgbFormat(std::uint32_t width, std::uint32_t height, unsigned bits,
                      std::span<const RGBQUAD> palette) {
  VideoFormat format;
  BITMAPINFOHEADER& h = format.header;
  h.biSize = sizeof(BITMAPINFOHEADER);
  h.biWidth = static_cast<LONG>(width);
  h.biHeight = static_cast<LONG>(height);
  h.biPlanes = 1;
  h.biBitCount = static_cast<WORD>(bits);
  h.biCompression = BI_RGB;
  h.biSizeImage = static_cast<DWORD>(win32::DibStride(width, bits) * height);
  // Deeper formats ignore the palette passed in and keep biClrUsed at 0.
  if (bits <= kMaxPaletteBits) {
    format.palette = FullPalette(palette, bits);
    h.biClrUsed = static_cast<DWORD>(format.palette.size());
  }
  return format;
}

void CheckFrameSize(std::size_t actual, const Layout& layout, const char* codec) {
  if (actual != layout.imageBytes) {
    throw std::invalid_argument(
        std::string(codec) + " encoder: frame of " + std::to_string(actual) +
        " bytes, the format's " + std::to_string(layout.width) + " x " +
        std::to_string(layout.height) + " rows at " + std::to_string(layout.bits) + " bits take " +
        std::to_string(layout.imageBytes));
  }
}

} // namespace avifile::codecs::dib
