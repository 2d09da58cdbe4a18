// The pixels of frames that a desktop hands over in memory (Wayland's screencopy, PipeWire
// streams of the screen-cast portal): the formats we read, and how a frame's picture is placed
// into a bitmap (cut, turned upright, scaled to logical pixels, converted).
#pragma once

#include "display/Display.h"

#include <cstddef>
#include <cstdint>

namespace display {

// The 32-bit pixels a frame can hold, named by the channels from the most significant bits down,
// as DRM names them: Xrgb8888 has blue in its lowest byte, the X the 8 bits no one reads.
enum class FrameFormat {
  Xrgb8888,
  Argb8888,
  Xbgr8888,
  Abgr8888,
  Xrgb2101010,
  Argb2101010,
  Xbgr2101010,
  Abgr2101010,
};

// The bitmap format of the same channels (alpha is not kept).
PixelFormat PixelFormatOf(FrameFormat format);

// How the picture of an output lies in its frames: turned counter-clockwise by a quarter, a half
// or three quarters, and mirrored left to right before that for the Flipped ones (the order and
// meaning of Wayland's wl_output transforms).
enum class FrameTransform {
  Normal,
  Turned90,
  Turned180,
  Turned270,
  Flipped,
  Flipped90,
  Flipped180,
  Flipped270,
};

// How a frame lies in memory: where it starts, its size in pixels, bytes per row and format.
struct FrameLayout {
  std::size_t offset = 0;
  std::int32_t width = 0, height = 0, stride = 0;
  FrameFormat format = FrameFormat::Xrgb8888;
  friend bool operator==(const FrameLayout&, const FrameLayout&) = default;
};

// Copies the part `part` of a frame that shows the region `shown` of an output (both in the
// output's logical coordinates) into the surface rectangle `to`: turned upright (the output's
// transform, then `upsideDown` for frames that come bottom row first), scaled from the frame's
// pixels to logical ones by taking the nearest pixel, and converted to the surface's format,
// which is 32 bits a pixel.
void PlaceFrame(const std::uint8_t* pixels, const FrameLayout& layout, FrameTransform transform,
                bool upsideDown, const TRect& shown, const TRect& part, const Surface& target,
                const TRect& to);

// The rectangle both cover, or an empty one at (0, 0) when they do not meet.
TRect Intersect(const TRect& a, const TRect& b);

// Turns rows that arrived bottom row first upright, in place.
void FlipRows(std::uint8_t* bits, std::size_t stride, std::int32_t rows);

} // namespace display
