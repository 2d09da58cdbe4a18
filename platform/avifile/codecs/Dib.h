// Layout facts of device-independent bitmaps shared by the codecs: row strides, row order, size
// limits, colour tables and four-character codes.
#pragma once

#include "avifile/codecs/Codec.h"
#include "win32/DibStride.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace avifile::codecs::dib {

// Larger pictures are refused before anything is allocated, so a hostile 'strf' cannot ask for
// gigabytes: 32768 pixels a side and 256 MiB of rows cover any real screen.
inline constexpr std::int64_t kMaxDimension = 32768;
inline constexpr std::uint64_t kMaxImageBytes = std::uint64_t{1} << 28;

inline constexpr unsigned kBitsPerByte = 8;
inline constexpr unsigned kMaxPaletteBits = 8;

// The code whose first character is in the lowest byte, as AVI headers store it.
constexpr FOURCC MakeFourcc(char a, char b, char c, char d) {
  return static_cast<FOURCC>(static_cast<std::uint8_t>(a)) |
         static_cast<FOURCC>(static_cast<std::uint8_t>(b)) << 8 |
         static_cast<FOURCC>(static_cast<std::uint8_t>(c)) << 16 |
         static_cast<FOURCC>(static_cast<std::uint8_t>(d)) << 24;
}

// The code with ASCII capitals turned into small letters, for case-insensitive comparison.
FOURCC LowerCase(FOURCC code);

// "abcd" for printing; bytes that are not printable ASCII show as '?'.
std::string FourccText(FOURCC code);

// Where the rows of an uncompressed picture lie in its buffer.
struct Layout {
  std::uint32_t width = 0;
  std::uint32_t height = 0; // rows, whatever the sign of biHeight
  bool topDown = false;     // biHeight < 0: the first stored row is the top one
  unsigned bits = 0;        // bits per pixel used for the stride
  std::size_t stride = 0;
  std::size_t imageBytes = 0;

  // Offset of row y, counting rows up from the bottom of the picture as DIB codecs do.
  std::size_t RowOffset(std::uint32_t y) const {
    return static_cast<std::size_t>(topDown ? height - 1 - y : y) * stride;
  }
};

// The layout of width × |height| pixels at `bits` per pixel, or nothing when a dimension is not
// positive or the picture is beyond the size limits.
std::optional<Layout> MakeLayout(LONG width, LONG height, unsigned bits);

// The colour table with exactly 2^bits entries: a shorter one is completed with black.
std::vector<RGBQUAD> FullPalette(std::span<const RGBQUAD> palette, unsigned bits);

// The format of uncompressed bottom-up BI_RGB rows; palettized depths get a full colour table.
VideoFormat RgbFormat(std::uint32_t width, std::uint32_t height, unsigned bits,
                      std::span<const RGBQUAD> palette);

// Throws std::invalid_argument unless a frame handed to an encoder has exactly the size of its
// rows.
void CheckFrameSize(std::size_t actual, const Layout& layout, const char* codec);

} // namespace avifile::codecs::dib
