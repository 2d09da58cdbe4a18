/*
 * Fills part of a bitmap from a captured frame by walking the destination and looking up the one
 * frame pixel that feeds each position. The shm code picks channel masks from a fixed table, and
 * the output transform is reduced to an axis swap and two mirrors. PlaceFrame joins these: it
 * copies whole rows when format, width and orientation agree, and otherwise maps and repacks pixel
 * by pixel. Callers must check the code with FormatOfShm first, because PlaceFrame dereferences
 * that result untested.
 */
#include "display/wayland/FramePixels.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>
#include <wayland-client-protocol.h>

namespace display {

namespace {

// The wl_shm formats whose frames we read, and how their 32-bit pixels hold the channels.
struct ShmFormat {
  std::uint32_t code;
  PixelFormat format;
};
// The A and X variants share masks because their top bits carry no colour, so either one can match
// the surface's format and take the whole-row copy.
const ShmFormat kShmFormats[] = {
    {WL_SHM_FORMAT_XRGB8888, {24, 32, 0xFF0000, 0x00FF00, 0x0000FF}},
    {WL_SHM_FORMAT_ARGB8888, {24, 32, 0xFF0000, 0x00FF00, 0x0000FF}},
    {WL_SHM_FORMAT_XBGR8888, {24, 32, 0x0000FF, 0x00FF00, 0xFF0000}},
    {WL_SHM_FORMAT_ABGR8888, {24, 32, 0x0000FF, 0x00FF00, 0xFF0000}},
    {WL_SHM_FORMAT_XRGB2101010, {30, 32, 0x3FF00000, 0x000FFC00, 0x000003FF}},
    {WL_SHM_FORMAT_ARGB2101010, {30, 32, 0x3FF00000, 0x000FFC00, 0x000003FF}},
    {WL_SHM_FORMAT_XBGR2101010, {30, 32, 0x000003FF, 0x000FFC00, 0x3FF00000}},
    {WL_SHM_FORMAT_ABGR2101010, {30, 32, 0x000003FF, 0x000FFC00, 0x3FF00000}},
};

} // namespace

const PixelFormat* FormatOfShm(std::uint32_t code) {
  for (const auto& f : kShmFormats)
    if (f.code == code)
      return &f.format;
  return nullptr;
}

std::string ShmFormatName(std::uint32_t code) {
  if (code == WL_SHM_FORMAT_ARGB8888)
    return "ARGB8888";
  if (code == WL_SHM_FORMAT_XRGB8888)
    return "XRGB8888";
  // The other codes hold four ASCII characters, lowest byte first: 0x34324258 gives 'XB24'.
  std::string name;
  for (int k = 0; k < 4; ++k)
    name += char(code >> (8 * k) & 0xFF);
  return "'" + name + "'";
}

namespace {

// Converts 32-bit pixels between two formats of kShmFormats, channel by channel.
class Repack {
public:
  Repack(const PixelFormat& from, const PixelFormat& to)
      : channels_{Channel(from.redMask, to.redMask), Channel(from.greenMask, to.greenMask),
                  Channel(from.blueMask, to.blueMask)} {}
  std::uint32_t operator()(std::uint32_t value) const {
    std::uint32_t out = 0;
    for (const auto& c : channels_) {
      std::uint32_t v = (value & c.fromMask) >> c.fromShift;
      // Widening leaves the new low bits zero and narrowing drops the low ones: 8-bit 255 becomes
      // 1020 in 10 bits, and 10-bit 1023 becomes 255 in 8.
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

// How a picture lies in the frames of an output of a wl_output transform: its columns may run
// along the frame's rows (turned a quarter), and either axis may run backwards.
struct Orientation {
  // The mirrors act on the picture's own axes, before the swap decides which frame axis each one
  // runs along.
  bool swap = false, mirrorX = false, mirrorY = false;
};
Orientation OrientationOf(std::int32_t transform) {
  switch (transform) {
  case WL_OUTPUT_TRANSFORM_90:
    return {true, true, false};
  case WL_OUTPUT_TRANSFORM_180:
    return {false, true, true};
  case WL_OUTPUT_TRANSFORM_270:
    return {true, false, true};
  case WL_OUTPUT_TRANSFORM_FLIPPED:
    return {false, true, false};
  case WL_OUTPUT_TRANSFORM_FLIPPED_90:
    return {true, false, false};
  case WL_OUTPUT_TRANSFORM_FLIPPED_180:
    return {false, false, true};
  case WL_OUTPUT_TRANSFORM_FLIPPED_270:
    return {true, true, true};
  default:
    return {};
  }
}

// The frame pixel nearest to the centre of pixel `i` of `n`, in a frame `m` pixels long.
std::int32_t Nearest(std::int32_t i, std::int32_t n, std::int32_t m) {
  // For 0 <= i < n the result stays within 0 to m - 1, and n == m gives i itself. With n = 2 and m
  // = 4, pixels 0 and 1 read 1 and 3. The 64-bit product cannot overflow.
  return std::int32_t((2 * std::int64_t(i) + 1) * m / (2 * std::int64_t(n)));
}

} // namespace

void PlaceFrame(const std::uint8_t* pixels, const FrameLayout& layout, std::int32_t transform,
                bool upsideDown, const TRect& shown, const TRect& part, const Surface& target,
                const TRect& to) {
  const std::int32_t width = to.Right - to.Left;
  const std::int32_t height = to.Bottom - to.Top;
  const std::int32_t shownWidth = shown.Right - shown.Left;
  const std::int32_t shownHeight = shown.Bottom - shown.Top;
  // Scaling is measured over all of `shown`, so a cut picks the same pixels as the full picture
  // would. `part` must lie inside `shown`, or the lookups leave the frame.
  const std::int32_t left = part.Left - shown.Left;
  const std::int32_t top = part.Top - shown.Top;
  const PixelFormat& from = *FormatOfShm(layout.format);
  const Orientation o = OrientationOf(transform);
  // The flip applies to frame rows, after the transform has been resolved. `layout.offset` is not
  // added, so `pixels` must already point at the frame's first byte.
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
    // Only columns must match one to one here; rows may still be scaled, as Nearest picks each
    // source row.
    for (std::int32_t y = 0; y < height; ++y)
      std::memcpy(Dest(y), Row(Nearest(top + y, shownHeight, layout.height)),
                  std::size_t(width) * 4);
    return;
  }
  const Repack repack(from, target.format);
  for (std::int32_t y = 0; y < height; ++y) {
    const std::int32_t v = o.mirrorY ? shownHeight - 1 - (top + y) : top + y;
    std::uint8_t* dest = Dest(y);
    for (std::int32_t x = 0; x < width; ++x) {
      // With a 90 transform, a 1080x1920 picture in a 1920x1080 frame has its top-left pixel at u
      // = 1079, v = 0, which reads column 0 of row 1079.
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
  // Right and bottom edges are exclusive, so rectangles that merely touch count as not meeting.
  return r.Right > r.Left && r.Bottom > r.Top ? r : TRect{0, 0, 0, 0};
}

void FlipRows(std::uint8_t* bits, std::size_t stride, std::int32_t rows) {
  std::vector<std::uint8_t> spare(stride);
  // With five rows, 0 swaps with 4 and 1 with 3, while row 2 stays; zero or one row leaves the
  // loop unentered.
  for (std::int32_t top = 0, bottom = rows - 1; top < bottom; ++top, --bottom) {
    std::uint8_t* a = bits + std::size_t(top) * stride;
    std::uint8_t* b = bits + std::size_t(bottom) * stride;
    std::memcpy(spare.data(), a, stride);
    std::memcpy(a, b, stride);
    std::memcpy(b, spare.data(), stride);
  }
}

} // namespace display
