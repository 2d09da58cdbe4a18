// Pictures and frames shared by the AVI file tests; FFmpeg checks are in Ffmpeg.h.
#pragma once

#include "win32/Windows.h"

#include <cstdint>
#include <string>
#include <vector>

namespace avitest {

using Bytes = std::vector<std::uint8_t>;

// An uncompressed DIB picture format.
struct Picture {
  int width = 0;
  int height = 0;
  int bits = 24;
  std::vector<RGBQUAD> palette; // for 8 bits or less: all 2^bits entries
  bool topDown = false;

  // A picture with a colourful palette when it has one.
  static Picture Make(int width, int height, int bits, bool topDown = false);
  std::size_t Stride() const;
  std::size_t FrameBytes() const;
  // BITMAPINFOHEADER and colour table, as AVIStreamSetFormat takes them.
  Bytes Format() const;
};

// Frame n of a small scene (a gradient and a box that moves), in the picture's row order.
Bytes SceneFrame(const Picture& picture, int n);

// The frame as top-down BGR24 rows without padding, as `ffmpeg -f rawvideo -pix_fmt bgr24`
// writes them (palette depths through the palette; 1, 4, 8, 24 and 32 bits).
Bytes ToBgr24(const Picture& picture, const Bytes& frame);

Bytes ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const Bytes& bytes);

} // namespace avitest
