// How a frame's pixels reach the bitmap for the layouts that a headless sway never sends (it
// sends upright XRGB8888): frames bottom row first, in the other channel orders and in 10 bits.
#include "display/FramePixels.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using display::FrameFormat;
using display::FrameLayout;

// Red, green and blue of 0..255 packed the way the format holds them.
std::uint32_t Pack(FrameFormat format, std::uint32_t r, std::uint32_t g, std::uint32_t b) {
  switch (format) {
  case FrameFormat::Xbgr8888:
  case FrameFormat::Abgr8888:
    return 0xFF000000 | b << 16 | g << 8 | r;
  case FrameFormat::Xrgb2101010:
    return (r << 2 | r >> 6) << 20 | (g << 2 | g >> 6) << 10 | (b << 2 | b >> 6);
  case FrameFormat::Abgr2101010:
    return 0xC0000000 | (b << 2 | b >> 6) << 20 | (g << 2 | g >> 6) << 10 | (r << 2 | r >> 6);
  default:
    return 0xFF000000 | r << 16 | g << 8 | b;
  }
}

TEST(FramePixels, FramesComeUprightInTheBitmapsFormat) {
  // A 3 x 2 picture: each pixel's colour says where it belongs.
  auto Colour = [](int x, int y) {
    return std::array<std::uint32_t, 3>{std::uint32_t(40 * x + 1), std::uint32_t(100 * y + 7),
                                        std::uint32_t(200 - 50 * x)};
  };
  const display::PixelFormat xrgb = display::PixelFormatOf(FrameFormat::Xrgb8888);
  for (FrameFormat format : {FrameFormat::Xrgb8888, FrameFormat::Xbgr8888, FrameFormat::Abgr8888,
                             FrameFormat::Xrgb2101010, FrameFormat::Abgr2101010})
    for (bool upsideDown : {false, true}) {
      SCOPED_TRACE("format " + std::to_string(int(format)) +
                   (upsideDown ? " bottom row first" : ""));
      // The frame: rows of 4 pixels (one of padding), in the format, upside down when flagged.
      std::vector<std::uint32_t> frame(4 * 2, 0xDEADBEEF);
      for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x) {
          auto [r, g, b] = Colour(x, y);
          frame[std::size_t(upsideDown ? 1 - y : y) * 4 + x] = Pack(format, r, g, b);
        }
      // Into the middle of a 5 x 4 bitmap, whose other pixels stay as they were.
      std::vector<std::uint32_t> bitmap(5 * 4, 0x123456);
      display::Surface surface{xrgb, 5, 4, 5 * 4, reinterpret_cast<std::uint8_t*>(bitmap.data())};
      display::PlaceFrame(reinterpret_cast<const std::uint8_t*>(frame.data()),
                          FrameLayout{0, 3, 2, 16, format}, display::FrameTransform::Normal,
                          upsideDown, {0, 0, 3, 2}, {0, 0, 3, 2}, surface, {1, 1, 4, 3});
      for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 5; ++x) {
          std::uint32_t want = 0x123456;
          if (x >= 1 && x < 4 && y >= 1 && y < 3) {
            auto [r, g, b] = Colour(x - 1, y - 1);
            want = r << 16 | g << 8 | b;
          }
          EXPECT_EQ(bitmap[std::size_t(y) * 5 + x] & 0xFFFFFF, want) << x << "," << y;
        }
    }
}

// A frame that lands in the bitmap itself is turned upright there.
TEST(FramePixels, RowsFlipInPlace) {
  std::vector<std::uint8_t> rows{1, 1, 2, 2, 3, 3};
  display::FlipRows(rows.data(), 2, 3);
  EXPECT_EQ(rows, (std::vector<std::uint8_t>{3, 3, 2, 2, 1, 1}));
}

} // namespace
