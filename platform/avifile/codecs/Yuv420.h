// Conversion of DIB pixels into the 4:2:0 planes that H.264 encoders take: BT.601 colours in the
// limited range (Y 16..235, Cb and Cr 16..240), each chroma sample the mean of its 2x2 pixels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace avifile::codecs {

class Yuv420Converter {
public:
  enum class Pixels { Rgb555, Rgb565, Bgr24, Bgrx32 };

  // Converts pictures of width x height pixels, both even and positive. Where the processor has
  // AVX2 the rows go through loops written for it, unless `plain` asks for the loops every
  // processor runs; both give the same bytes.
  Yuv420Converter(Pixels pixels, std::uint32_t width, std::uint32_t height, bool plain = false);

  // Reads the picture from its top row down, `stride` bytes apart (negative for bottom-up DIB
  // rows), and writes the Y, Cb and Cr planes with their own strides.
  void Convert(const std::uint8_t* top, std::ptrdiff_t stride, std::uint8_t* const planes[3],
               const int strides[3]);

private:
  Pixels pixels_;
  std::uint32_t width_, height_;
  bool avx2_;
  // The plain loops' two rows of red, green and blue, one after the other.
  std::vector<std::uint16_t> red_, green_, blue_;
};

} // namespace avifile::codecs
