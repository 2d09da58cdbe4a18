// The pixels of screencopy frames: the wl_shm formats we read, and how a frame's picture is
// placed into a bitmap (cut, turned upright, scaled to logical pixels, converted).
#pragma once

#include "display/Display.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace display {

// How a frame lies in shared memory: where it starts, its size in pixels, bytes per row and
// wl_shm format.
struct FrameLayout {
  std::size_t offset = 0;
  std::int32_t width = 0, height = 0, stride = 0;
  std::uint32_t format = 0;
  friend bool operator==(const FrameLayout&, const FrameLayout&) = default;
};

// The pixel format of a wl_shm format we read (the 8888 and 2101010 ones), or null.
const PixelFormat* FormatOfShm(std::uint32_t code);
// A wl_shm format as people write it: the two oldest by name, the rest as their four letters.
std::string ShmFormatName(std::uint32_t code);

// Copies the part `part` of a frame that shows the region `shown` of an output (both in the
// output's logical coordinates) into the surface rectangle `to`: turned upright (the output's
// wl_output transform, then the frame's y_invert flag, `upsideDown`), scaled from the frame's
// pixels to logical ones by taking the nearest pixel, and converted to the surface's format.
// The frame's format must be one FormatOfShm knows; the surface's, 32 bits a pixel.
void PlaceFrame(const std::uint8_t* pixels, const FrameLayout& layout, std::int32_t transform,
                bool upsideDown, const TRect& shown, const TRect& part, const Surface& target,
                const TRect& to);

// The rectangle both cover, or an empty one at (0, 0) when they do not meet.
TRect Intersect(const TRect& a, const TRect& b);

// Turns rows that arrived bottom row first upright, in place.
void FlipRows(std::uint8_t* bits, std::size_t stride, std::int32_t rows);

} // namespace display
