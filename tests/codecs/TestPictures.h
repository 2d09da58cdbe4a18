// Deterministic DIB frames for the codec tests and ways to look at decoded pictures.
#pragma once

#include "avifile/codecs/Codec.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace qvrtest::codecs {

using avifile::codecs::VideoFormat;

struct Rgb {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

// The four-character code of a four-letter text, first letter in the lowest byte.
constexpr FOURCC Fourcc(const char (&text)[5]) {
  return static_cast<FOURCC>(static_cast<std::uint8_t>(text[0])) |
         static_cast<FOURCC>(static_cast<std::uint8_t>(text[1])) << 8 |
         static_cast<FOURCC>(static_cast<std::uint8_t>(text[2])) << 16 |
         static_cast<FOURCC>(static_cast<std::uint8_t>(text[3])) << 24;
}

// An uncompressed BI_RGB input format; palettized depths get a fixed colour table (a colour cube
// with greys for 8 bits, the VGA colours for 4, black and white for 1). A negative height gives
// top-down rows.
VideoFormat InputFormat(std::int32_t width, std::int32_t height, unsigned bits);

// A desktop-like frame in the format: a soft photo-like background, a window of text, a patch of
// noise, and parts that move with `step` (a box near the bottom, a text line near the top).
std::vector<std::uint8_t> SceneFrame(const VideoFormat& format, int step);

// The same frame with every pixel set to one colour (palettized: one index).
std::vector<std::uint8_t> UniformFrame(const VideoFormat& format, Rgb colour, std::uint8_t index);

// The colours of the top-left width × height pixels, top row first. RGB555 widens as decoders
// do (v << 3 | v >> 2).
std::vector<Rgb> Colours(const VideoFormat& format, std::span<const std::uint8_t> rows,
                         std::uint32_t width, std::uint32_t height);

// Peak signal-to-noise ratio in dB over all channels (qvrtest::Psnr of the channel bytes).
double Psnr(const std::vector<Rgb>& a, const std::vector<Rgb>& b);

// How to ask FFmpeg for raw frames of a decoded format ("rgb555le" for 16 bits, "bgr24" else)
// and the bytes it should give for our decoded rows: top row first, RGB555 without bit 15.
std::string FfmpegPixelFormat(const VideoFormat& decoded);
std::vector<std::uint8_t> FfmpegView(const VideoFormat& decoded,
                                     std::span<const std::uint8_t> rows);

} // namespace qvrtest::codecs
