// ImageRows: what the grab hands the PNG and JPEG writers: its size, how its rows are laid out,
// and the rows themselves, top row first.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

struct ImageRows {
  std::int32_t width = 0;
  std::int32_t height = 0;
  // 24: blue, green, red bytes per pixel; 1, 4 or 8: palette indices packed from the high bit
  // of each byte, as a DIB holds them.
  int bitCount = 24;
  // Red, green, blue of each index, 1 << bitCount of them, when bitCount is 8 or less.
  std::vector<std::array<std::uint8_t, 3>> palette;
  // Row y (0 is the top), asked for in order; may throw.
  std::function<const std::uint8_t*(std::int32_t y)> row;
};
