// The H.264 codec's row converter: BT.601 limited-range values for each pixel layout, chroma as
// the mean of each 2x2 block, rows read in the order the stride gives, and the AVX2 loops giving
// the plain loops' bytes.
#include "avifile/codecs/Yuv420.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace {

using avifile::codecs::Yuv420Converter;
using Pixels = Yuv420Converter::Pixels;

struct Rgb {
  int r, g, b;
};

// One pixel in each layout; 16-bit values take the top bits of each channel.
std::vector<std::uint8_t> Pack(Pixels p, Rgb c) {
  switch (p) {
  case Pixels::Bgrx32:
    return {std::uint8_t(c.b), std::uint8_t(c.g), std::uint8_t(c.r), 0};
  case Pixels::Bgr24:
    return {std::uint8_t(c.b), std::uint8_t(c.g), std::uint8_t(c.r)};
  case Pixels::Rgb565: {
    const unsigned v = unsigned(c.r >> 3) << 11 | unsigned(c.g >> 2) << 5 | unsigned(c.b >> 3);
    return {std::uint8_t(v), std::uint8_t(v >> 8)};
  }
  case Pixels::Rgb555: {
    const unsigned v = unsigned(c.r >> 3) << 10 | unsigned(c.g >> 3) << 5 | unsigned(c.b >> 3);
    return {std::uint8_t(v), std::uint8_t(v >> 8)};
  }
  }
  return {};
}

struct Yuv {
  std::vector<std::uint8_t> y, u, v;
};

// Converts a picture given as rows of colours, top row first, stored bottom-up as DIBs are.
Yuv Convert(Pixels p, const std::vector<std::vector<Rgb>>& rows) {
  const auto width = std::uint32_t(rows[0].size()), height = std::uint32_t(rows.size());
  std::vector<std::vector<std::uint8_t>> packed;
  for (const auto& row : rows) {
    std::vector<std::uint8_t> bytes;
    for (Rgb c : row)
      for (std::uint8_t b : Pack(p, c))
        bytes.push_back(b);
    bytes.resize((bytes.size() + 3) / 4 * 4);
    packed.push_back(bytes);
  }
  const std::size_t stride = packed[0].size();
  std::vector<std::uint8_t> bits;
  for (auto row = packed.rbegin(); row != packed.rend(); ++row)
    bits.insert(bits.end(), row->begin(), row->end());
  Yuv out{std::vector<std::uint8_t>(width * height), std::vector<std::uint8_t>(width * height / 4),
          std::vector<std::uint8_t>(width * height / 4)};
  std::uint8_t* planes[3] = {out.y.data(), out.u.data(), out.v.data()};
  const int strides[3] = {int(width), int(width / 2), int(width / 2)};
  Yuv420Converter(p, width, height)
      .Convert(bits.data() + (height - 1) * stride, -std::ptrdiff_t(stride), planes, strides);
  return out;
}

TEST(Yuv420, GivesBt601LimitedRangeForEveryLayout) {
  struct Case {
    Rgb colour;
    int y, u, v;
  };
  // Colours whose channels survive 5 bits exactly, with their BT.601 values.
  const std::array<Case, 5> cases = {{{{0, 0, 0}, 16, 128, 128},
                                      {{255, 255, 255}, 235, 128, 128},
                                      {{255, 0, 0}, 82, 90, 240},
                                      {{0, 255, 0}, 145, 54, 34},
                                      {{0, 0, 255}, 41, 240, 110}}};
  for (Pixels p : {Pixels::Bgrx32, Pixels::Bgr24, Pixels::Rgb565, Pixels::Rgb555})
    for (const Case& c : cases) {
      const Yuv out = Convert(p, {{c.colour, c.colour}, {c.colour, c.colour}});
      for (std::uint8_t y : out.y)
        EXPECT_NEAR(y, c.y, 1) << int(p) << " " << c.colour.r << "," << c.colour.g << ","
                               << c.colour.b;
      EXPECT_NEAR(out.u[0], c.u, 1) << int(p);
      EXPECT_NEAR(out.v[0], c.v, 1) << int(p);
    }
}

TEST(Yuv420, TakesChromaFromEach2x2BlockAndKeepsTheRowOrder) {
  const Rgb black{0, 0, 0}, blue{0, 0, 255}, white{255, 255, 255};
  // A 6x4 picture: its top-left block half blue, its bottom-right block white.
  const Yuv out = Convert(Pixels::Bgr24, {{blue, black, black, black, black, black},
                                          {blue, black, black, black, black, black},
                                          {black, black, black, black, white, white},
                                          {black, black, black, black, white, white}});
  EXPECT_EQ(out.y[0], 41);
  EXPECT_EQ(out.y[1], 16);
  EXPECT_EQ(out.y[3 * 6 + 5], 235);
  // Half blue: Cb halfway between black's 128 and blue's 240.
  EXPECT_NEAR(out.u[0], 184, 1);
  EXPECT_EQ(out.u[1], 128);
  EXPECT_EQ(out.u[3 + 2], 128);
  EXPECT_EQ(out.v[3 + 2], 128);
}

int BytesPerPixel(Pixels p) {
  return p == Pixels::Bgrx32 ? 4 : p == Pixels::Bgr24 ? 3 : 2;
}

// Converts rows held `padding` bytes apart beyond their pixels, in a buffer that ends where the
// last row's pixels end, into planes whose rows are padded too (the padding starting at 0x5a).
Yuv ConvertBytes(Pixels p, std::uint32_t width, std::uint32_t height, int padding, bool bottomUp,
                 const std::vector<std::uint8_t>& bits, bool plain) {
  const std::ptrdiff_t stride = std::ptrdiff_t(width) * BytesPerPixel(p) + padding;
  const int strides[3] = {int(width) + 7, int(width / 2) + 3, int(width / 2) + 5};
  Yuv out{std::vector<std::uint8_t>(std::size_t(strides[0]) * height, 0x5a),
          std::vector<std::uint8_t>(std::size_t(strides[1]) * height / 2, 0x5a),
          std::vector<std::uint8_t>(std::size_t(strides[2]) * height / 2, 0x5a)};
  std::uint8_t* planes[3] = {out.y.data(), out.u.data(), out.v.data()};
  const std::uint8_t* top = bottomUp ? bits.data() + (height - 1) * stride : bits.data();
  Yuv420Converter(p, width, height, plain)
      .Convert(top, bottomUp ? -stride : stride, planes, strides);
  return out;
}

TEST(Yuv420, GivesThePlainLoopsBytesOnTheAvx2Path) {
#if defined(__x86_64__) && defined(__GNUC__)
  if (!__builtin_cpu_supports("avx2"))
    GTEST_SKIP() << "no AVX2 here: both paths are the plain loops";
#else
  GTEST_SKIP() << "the plain loops are the only path here";
#endif
  // Widths below, at and around the 32 pixels the AVX2 loops take at a time, and screen widths
  // that leave a few over; rows padded by odd numbers of bytes, so that they start unaligned.
  const struct {
    std::uint32_t width;
    int padding;
  } sizes[] = {{2, 0}, {30, 1}, {32, 0}, {34, 3}, {64, 2}, {1366, 0}, {1922, 5}};
  enum class Fill { Black, White, Extremes, Noise };
  std::mt19937 random(7);
  constexpr std::uint32_t kHeight = 4;
  for (Pixels p : {Pixels::Bgrx32, Pixels::Bgr24, Pixels::Rgb565, Pixels::Rgb555})
    for (const auto& size : sizes)
      for (Fill fill : {Fill::Black, Fill::White, Fill::Extremes, Fill::Noise})
        for (bool bottomUp : {false, true}) {
          std::vector<std::uint8_t> bits((kHeight - 1) *
                                             (size.width * BytesPerPixel(p) + size.padding) +
                                         size.width * BytesPerPixel(p));
          for (std::uint8_t& b : bits)
            b = fill == Fill::Black      ? 0
                : fill == Fill::White    ? 255
                : fill == Fill::Extremes ? std::uint8_t(random() & 1 ? 255 : 0)
                                         : std::uint8_t(random());
          const Yuv fast =
              ConvertBytes(p, size.width, kHeight, size.padding, bottomUp, bits, false);
          const Yuv plain =
              ConvertBytes(p, size.width, kHeight, size.padding, bottomUp, bits, true);
          const auto where = testing::Message()
                             << "layout " << int(p) << ", width " << size.width << ", fill "
                             << int(fill) << ", bottom-up " << bottomUp;
          EXPECT_EQ(fast.y, plain.y) << where;
          EXPECT_EQ(fast.u, plain.u) << where;
          EXPECT_EQ(fast.v, plain.v) << where;
        }
}

} // namespace
