/*
 * Turns a frame of 32-bit pixels into upright rows of a bitmap. PlaceFrame walks the destination
 * rectangle and works backwards from each pixel: it mirrors in logical coordinates, swaps the axes
 * where the frame is turned, scales to the nearest frame pixel and repacks its channels. Frames
 * that need none of this across a row are copied row by row instead. No state is kept between
 * calls, and the rectangles are not checked against either buffer.
 */
#include "display/FramePixels.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

namespace display {

PixelFormat PixelFormatOf(FrameFormat format) {
  switch (format) {
  case FrameFormat::Xrgb8888:
  case FrameFormat::Argb8888:
    return {24, 32, 0xFF0000, 0x00FF00, 0x0000FF};
  case FrameFormat::Xbgr8888:
  case FrameFormat::Abgr8888:
    return {24, 32, 0x0000FF, 0x00FF00, 0xFF0000};
  case FrameFormat::Xrgb2101010:
  case FrameFormat::Argb2101010:
    return {30, 32, 0x3FF00000, 0x000FFC00, 0x000003FF};
  case FrameFormat::Xbgr2101010:
  case FrameFormat::Abgr2101010:
    break;
  }
  return {30, 32, 0x000003FF, 0x000FFC00, 0x3FF00000};
}

namespace {

// Converts 32-bit pixels between two formats of 8 or 10 bits a channel, channel by channel.
class Repack {
public:
  Repack(const PixelFormat& from, const PixelFormat& to)
      : channels_{Channel(from.redMask, to.redMask), Channel(from.greenMask, to.greenMask),
                  Channel(from.blueMask, to.blueMask)} {}
  std::uint32_t operator()(std::uint32_t value) const {
    // Bits outside the three masks, alpha or padding, come out as zero.
    std::uint32_t out = 0;
    for (const auto& c : channels_) {
      std::uint32_t v = (value & c.fromMask) >> c.fromShift;
      // Widening shifts zeros in at the bottom: 8-bit 255 becomes 1020 in 10 bits, not 1023.
      // Narrowing drops the low bits: 1023 becomes 255.
      v = c.toBits >= c.fromBits ? v << (c.toBits - c.fromBits) : v >> (c.fromBits - c.toBits);
      out |= v << c.toShift;
    }
    return out;
  }

private:
  struct Channel {
    Channel(std::uint32_t from, std::uint32_t to)
        : fromMask(from), fromShift(std::countr_zero(from)), fromBits(std::popcount(from)),
          toShift(std::countr_zero(to)), toBits(std::popcount(to)) {}
    std::uint32_t fromMask;
    int fromShift, fromBits, toShift, toBits;
  };
  Channel channels_[3];
};

// How a picture lies in the frames of an output of a transform: its columns may run along the
// frame's rows (turned a quarter), and either axis may run backwards.
struct Orientation {
  // With swap, the frame's column comes from the logical y and its row from the logical x. The
  // mirrors apply to the logical coordinates, before the swap.
  bool swap = false, mirrorX = false, mirrorY = false;
};
Orientation OrientationOf(FrameTransform transform) {
  switch (transform) {
  case FrameTransform::Turned90:
    return {true, true, false};
  case FrameTransform::Turned180:
    return {false, true, true};
  case FrameTransform::Turned270:
    return {true, false, true};
  case FrameTransform::Flipped:
    return {false, true, false};
  case FrameTransform::Flipped90:
    return {true, false, false};
  case FrameTransform::Flipped180:
    return {false, false, true};
  case FrameTransform::Flipped270:
    return {true, true, true};
  case FrameTransform::Normal:
    break;
  }
  return {};
}

// The frame pixel nearest to the centre of pixel `i` of `n`, in a frame `m` pixels long.
std::int32_t Nearest(std::int32_t i, std::int32_t n, std::int32_t m) {
  // Scales the pixel's centre, (2i + 1) / 2n, to the length m: with n = 2 and m = 4, pixels 0 and
  // 1 take frame pixels 1 and 3. The result stays below m for i in 0..n-1; n must not be zero. The
  // product is formed in 64 bits so that it cannot overflow.
  return std::int32_t((2 * std::int64_t(i) + 1) * m / (2 * std::int64_t(n)));
}

} // namespace

void PlaceFrame(const std::uint8_t* pixels, const FrameLayout& layout, FrameTransform transform,
                bool upsideDown, const TRect& shown, const TRect& part, const Surface& target,
                const TRect& to) {
  const std::int32_t width = to.Right - to.Left;
  const std::int32_t height = to.Bottom - to.Top;
  const std::int32_t shownWidth = shown.Right - shown.Left;
  const std::int32_t shownHeight = shown.Bottom - shown.Top;
  // Only the top-left corner of `part` is used; the size copied comes from `to`, so the two must
  // be equally large.
  const std::int32_t left = part.Left - shown.Left;
  const std::int32_t top = part.Top - shown.Top;
  const PixelFormat from = PixelFormatOf(layout.format);
  const Orientation o = OrientationOf(transform);
  // layout.offset is not added here, so `pixels` must already point at the frame's first row in
  // memory.
  auto Row = [&](std::int32_t row) {
    return pixels +
           std::size_t(upsideDown ? layout.height - 1 - row : row) * std::size_t(layout.stride);
  };
  auto Dest = [&](std::int32_t y) {
    return target.bits + std::size_t(to.Top + y) * target.stride + std::size_t(to.Left) * 4;
  };
  // The common case: whole rows as they stand.
  if (!o.swap && !o.mirrorX && !o.mirrorY && from == target.format && left == 0 &&
      layout.width == width && shownWidth == width) {
    for (std::int32_t y = 0; y < height; ++y)
      std::memcpy(Dest(y), Row(Nearest(top + y, shownHeight, layout.height)),
                  std::size_t(width) * 4);
    return;
  }
  const Repack repack(from, target.format);
  for (std::int32_t y = 0; y < height; ++y) {
    // For example, Turned90 with a 100x200 region in a 200x100 frame: the logical pixel (0, 0)
    // gives v = 0 and, mirrored, u = 99. The swap then makes column 0 from v and row 99 from u, so
    // the picture's top left is read from the frame's bottom left.
    const std::int32_t v = o.mirrorY ? shownHeight - 1 - (top + y) : top + y;
    std::uint8_t* dest = Dest(y);
    for (std::int32_t x = 0; x < width; ++x) {
      const std::int32_t u = o.mirrorX ? shownWidth - 1 - (left + x) : left + x;
      const std::int32_t column =
          o.swap ? Nearest(v, shownHeight, layout.width) : Nearest(u, shownWidth, layout.width);
      const std::int32_t row =
          o.swap ? Nearest(u, shownWidth, layout.height) : Nearest(v, shownHeight, layout.height);
      std::uint32_t value;
      std::memcpy(&value, Row(row) + std::size_t(column) * 4, 4);
      value = repack(value);
      std::memcpy(dest + std::size_t(x) * 4, &value, 4);
    }
  }
}

TRect Intersect(const TRect& a, const TRect& b) {
  TRect r{std::max(a.Left, b.Left), std::max(a.Top, b.Top), std::min(a.Right, b.Right),
          std::min(a.Bottom, b.Bottom)};
  return r.Right > r.Left && r.Bottom > r.Top ? r : TRect{0, 0, 0, 0};
}

void FlipRows(std::uint8_t* bits, std::size_t stride, std::int32_t rows) {
  std::vector<std::uint8_t> spare(stride);
  // With an odd count the middle row stays put: 5 rows swap 0 with 4 and 1 with 3. Zero rows swap
  // nothing.
  for (std::int32_t top = 0, bottom = rows - 1; top < bottom; ++top, --bottom) {
    std::uint8_t* a = bits + std::size_t(top) * stride;
    std::uint8_t* b = bits + std::size_t(bottom) * stride;
    std::memcpy(spare.data(), a, stride);
    std::memcpy(a, b, stride);
    std::memcpy(b, spare.data(), stride);
  }
}

} // namespace display
