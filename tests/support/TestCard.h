// The picture the test card source paints: known pixels, different on every row and column, so a
// test can say what a grab of it must hold.
#pragma once

#include <cstdint>

namespace qvrtest {

// The test card's pixel (x, y) as 0xRRGGBB; `seed` tells sources apart.
inline std::uint32_t TestCardPixel(std::uint32_t seed, int x, int y) {
  const std::uint32_t red = std::uint32_t(x * 7 + y + seed * 50) & 0xFF;
  const std::uint32_t green = std::uint32_t(y * 5 + (x >> 3) + seed * 90) & 0xFF;
  const std::uint32_t blue = std::uint32_t(((x >> 4) ^ (y >> 4)) * 37 + seed * 20) & 0xFF;
  return red << 16 | green << 8 | blue;
}

} // namespace qvrtest
