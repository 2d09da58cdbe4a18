// The H.264 codec's row converter: BT.601 limited-range values for each pixel layout, chroma as
// the mean of each 2x2 block, and rows read in the order the stride gives.
#include "avifile/codecs/Yuv420.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <gtest/gtest.h>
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

} // namespace
