/*
 * Paints reproducible test pictures as DIB rows in the depth a format asks for, and turns such
 * rows back into plain colours for comparison. InputFormat builds the header and palette,
 * SceneFrame and UniformFrame choose a colour and palette index for each pixel, and Paint stores
 * them through PutPixel. Colours reverses that for source and decoded frames, and Psnr compares
 * two of its results. FfmpegView lays decoded rows out in the pixel format named by
 * FfmpegPixelFormat, so the two must change together. Pixel positions count from the top left
 * throughout; TopRowOffset alone deals with the stored row order.
 */
#include "TestPictures.h"

#include "Ffmpeg.h"
#include "win32/DibStride.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>

namespace qvrtest::codecs {

namespace {

// Six levels per channel give 216 colours, which leaves 40 of the 256 palette entries for greys.
constexpr std::uint32_t kCubeSteps = 6;
constexpr std::uint32_t kCubeColours = kCubeSteps * kCubeSteps * kCubeSteps;
constexpr std::uint16_t kRgb555Mask = 0x7FFF;

constexpr Rgb kVga[16] = {{0, 0, 0},       {128, 0, 0},   {0, 128, 0},   {128, 128, 0},
                          {0, 0, 128},     {128, 0, 128}, {0, 128, 128}, {192, 192, 192},
                          {128, 128, 128}, {255, 0, 0},   {0, 255, 0},   {255, 255, 0},
                          {0, 0, 255},     {255, 0, 255}, {0, 255, 255}, {255, 255, 255}};

// Depends on its arguments alone, with unsigned wraparound, so a scene step paints the same bytes
// on every call. Tests rely on this when they encode one step twice and expect an unchanged frame.
std::uint32_t Hash(std::uint32_t x, std::uint32_t y) {
  std::uint32_t h = x * 0x9E3779B1u ^ (y + 0x7F4A7C15u) * 0x85EBCA77u;
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 12;
  return h;
}

std::uint32_t Rows(const VideoFormat& f) {
  return static_cast<std::uint32_t>(std::abs(f.header.biHeight));
}

// Offset of the row `top` rows below the top of the picture.
std::size_t TopRowOffset(const VideoFormat& f, std::uint32_t top) {
  const std::uint32_t rows = Rows(f);
  // A negative height means the top row is stored first. With 22 bottom-up rows, the top row is
  // stored row 21 and the lowest is row 0.
  const std::uint32_t stored = f.header.biHeight < 0 ? top : rows - 1 - top;
  return stored *
         win32::DibStride(f.header.biWidth, f.header.biBitCount == 15 ? 16 : f.header.biBitCount);
}

struct ScenePixel {
  Rgb colour;
  bool noise = false; // inside the noise patch: palettized frames take a random index
};

// x counts from the left, y from the top.
ScenePixel Scene(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h, int step) {
  // At width 31 the box starts at columns 0, 5, 10, 15 and 20 for steps 0 to 4, then wraps at 25.
  // The fallback divisor of 1 keeps widths up to 6 from wrapping below zero or dividing by zero.
  const std::uint32_t s = static_cast<std::uint32_t>(step);
  // A box that moves along the bottom.
  const std::uint32_t boxX = (s * 5) % (w > 6 ? w - 6 : 1);
  // The box fills five rows, 14 to 18 of 22. The offsets are added to y rather than taken from h,
  // because h is unsigned and would wrap in a picture under 8 rows.
  if (y + 8 >= h && y + 3 < h && x >= boxX && x < boxX + 6) {
    return {{220, 30, 40}};
  }
  // A window with dark text on white; its first line changes with the step.
  const std::uint32_t left = w / 8;
  const std::uint32_t right = w * 5 / 8;
  const std::uint32_t top = h / 10;
  const std::uint32_t bottom = h * 6 / 10;
  if (x >= left && x < right && y >= top && y < bottom) {
    const std::uint32_t line = (y - top) / 8;
    const bool ink = (y - top) % 8 < 5 && (x - left) % 6 < 5 &&
                     Hash(x - left, y * 31 + line * 977 + (line == 0 ? s : 0)) % 3 == 0;
    return {ink ? Rgb{20, 20, 30} : Rgb{250, 250, 250}};
  }
  // A patch of noise at the top right.
  if (x >= w * 3 / 4 && y < h / 4) {
    // The hash leaves the step out, so the patch is hard to compress but identical in every frame.
    const std::uint32_t v = Hash(x, y);
    return {{static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
             static_cast<std::uint8_t>(v >> 16)},
            true};
  }
  // A soft background.
  const double fx = static_cast<double>(x);
  const double fy = static_cast<double>(y);
  // Clamps before the narrowing cast: the red wave can reach 90 - 60 - 40 = -10, which would
  // otherwise wrap to a bright value.
  const auto level = [](double v) {
    return static_cast<std::uint8_t>(std::lround(std::fmin(255.0, std::fmax(0.0, v))));
  };
  return {{level(90 + 60 * std::sin(fx / 23.0) + 40 * std::cos(fy / 17.0)),
           level(120 + 50 * std::cos((fx + fy) / 31.0)),
           level(150 + 70 * std::sin(fy / 13.0) * std::cos(fx / 29.0))}};
}

// Least squared RGB distance; the strict comparison keeps the lowest index on a tie. Black is in
// the 8-bit palette at 0 and again at 216, where the greys begin, and gives 0.
std::uint8_t NearestIndex(const std::vector<RGBQUAD>& palette, Rgb c) {
  std::uint8_t best = 0;
  int bestError = std::numeric_limits<int>::max();
  for (std::size_t i = 0; i < palette.size(); ++i) {
    const int dr = palette[i].rgbRed - c.r;
    const int dg = palette[i].rgbGreen - c.g;
    const int db = palette[i].rgbBlue - c.b;
    const int error = dr * dr + dg * dg + db * db;
    if (error < bestError) {
      bestError = error;
      best = static_cast<std::uint8_t>(i);
    }
  }
  return best;
}

// Depths up to 8 store the index and ignore the colour; the deeper ones do the reverse. The 1 and
// 4 bit cases OR into a shared byte, so the row must start zeroed and each pixel be written once.
void PutPixel(const VideoFormat& f, std::uint8_t* row, std::uint32_t x, Rgb c, std::uint8_t index) {
  switch (f.header.biBitCount) {
  case 1:
    row[x / 8] = static_cast<std::uint8_t>(row[x / 8] | (index & 1) << (7 - x % 8));
    break;
  case 4:
    row[x / 2] = static_cast<std::uint8_t>(row[x / 2] | (index & 15) << (x % 2 == 0 ? 4 : 0));
    break;
  case 8:
    row[x] = index;
    break;
  case 15:
  case 16: {
    // Keeps the top five bits of each channel: {220, 30, 40} becomes 27, 3, 5 and the word 0x6C65,
    // stored low byte first.
    const auto word = static_cast<std::uint16_t>((c.r >> 3) << 10 | (c.g >> 3) << 5 | c.b >> 3);
    row[2 * x] = static_cast<std::uint8_t>(word);
    row[2 * x + 1] = static_cast<std::uint8_t>(word >> 8);
    break;
  }
  case 24:
  case 32: {
    const std::size_t n = f.header.biBitCount / 8;
    row[n * x] = c.b;
    row[n * x + 1] = c.g;
    row[n * x + 2] = c.r;
    break;
  }
  default:
    throw std::invalid_argument("no test pictures of this depth");
  }
}

// The buffer starts zeroed, which PutPixel needs, and which also leaves row padding and the fourth
// byte of 32-bit pixels at zero, so whole frames can be compared byte for byte.
template <class PixelOf> std::vector<std::uint8_t> Paint(const VideoFormat& f, PixelOf pixelOf) {
  const std::uint32_t w = static_cast<std::uint32_t>(f.header.biWidth);
  const std::uint32_t h = Rows(f);
  const unsigned bits = f.header.biBitCount == 15 ? 16 : f.header.biBitCount;
  std::vector<std::uint8_t> frame(win32::DibStride(f.header.biWidth, bits) * h);
  for (std::uint32_t y = 0; y < h; ++y) {
    std::uint8_t* row = frame.data() + TopRowOffset(f, y);
    for (std::uint32_t x = 0; x < w; ++x) {
      const auto [colour, index] = pixelOf(x, y);
      PutPixel(f, row, x, colour, index);
    }
  }
  return frame;
}

} // namespace

// A depth of 15 stays 15 in the header although its rows are sized as 16-bit ones. A negative
// height makes a top-down format.
VideoFormat InputFormat(std::int32_t width, std::int32_t height, unsigned bits) {
  VideoFormat f;
  f.header.biSize = sizeof(BITMAPINFOHEADER);
  f.header.biWidth = width;
  f.header.biHeight = height;
  f.header.biPlanes = 1;
  f.header.biBitCount = static_cast<WORD>(bits);
  f.header.biCompression = BI_RGB;
  f.header.biSizeImage = static_cast<DWORD>(win32::DibStride(width, bits == 15 ? 16 : bits) *
                                            static_cast<std::size_t>(std::llabs(height)));
  if (bits == 8) {
    for (std::uint32_t i = 0; i < kCubeColours; ++i) {
      const auto step = [](std::uint32_t v) {
        return static_cast<BYTE>(v * 255 / (kCubeSteps - 1));
      };
      // RGBQUAD lists blue first, so blue varies fastest: the index is b + 6g + 36r in steps, and
      // 215 is white.
      f.palette.push_back(RGBQUAD{step(i % kCubeSteps), step(i / kCubeSteps % kCubeSteps),
                                  step(i / kCubeSteps / kCubeSteps), 0});
    }
    for (std::uint32_t i = kCubeColours; i < 256; ++i) {
      const auto grey = static_cast<BYTE>((i - kCubeColours) * 255 / (256 - kCubeColours));
      f.palette.push_back(RGBQUAD{grey, grey, grey, 0});
    }
  } else if (bits == 4) {
    for (const Rgb& c : kVga) {
      f.palette.push_back(RGBQUAD{c.b, c.g, c.r, 0});
    }
  } else if (bits == 1) {
    f.palette = {RGBQUAD{0, 0, 0, 0}, RGBQUAD{255, 255, 255, 0}};
  }
  f.header.biClrUsed = static_cast<DWORD>(f.palette.size());
  return f;
}

std::vector<std::uint8_t> SceneFrame(const VideoFormat& format, int step) {
  const std::uint32_t w = static_cast<std::uint32_t>(format.header.biWidth);
  const std::uint32_t h = Rows(format);
  return Paint(format, [&](std::uint32_t x, std::uint32_t y) {
    const ScenePixel p = Scene(x, y, w, h, step);
    std::uint8_t index = 0;
    if (!format.palette.empty()) {
      // Noise takes an index from the hash with its arguments swapped, not the entry nearest its
      // colour, so neighbouring indices stay unrelated.
      index = p.noise ? static_cast<std::uint8_t>(Hash(y, x) % format.palette.size())
                      : NearestIndex(format.palette, p.colour);
    }
    return std::pair{p.colour, index};
  });
}

std::vector<std::uint8_t> UniformFrame(const VideoFormat& format, Rgb colour, std::uint8_t index) {
  return Paint(format, [&](std::uint32_t, std::uint32_t) { return std::pair{colour, index}; });
}

// Returns the colours top row first whatever the storage order, so pictures of different depths
// and orientations compare directly. The height should be the format's own, since row offsets are
// worked out from the header.
std::vector<Rgb> Colours(const VideoFormat& format, std::span<const std::uint8_t> rows,
                         std::uint32_t width, std::uint32_t height) {
  std::vector<Rgb> colours;
  colours.reserve(static_cast<std::size_t>(width) * height);
  const unsigned bits = format.header.biBitCount;
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* row = rows.data() + TopRowOffset(format, y);
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint32_t index = 0;
      switch (bits) {
      case 1:
        index = row[x / 8] >> (7 - x % 8) & 1;
        break;
      case 4:
        index = x % 2 == 0 ? row[x / 2] >> 4 : row[x / 2] & 15;
        break;
      case 8:
        index = row[x];
        break;
      case 15:
      case 16: {
        const unsigned word = row[2 * x] | row[2 * x + 1] << 8;
        // Repeats the top bits in the low ones so that 0 stays 0 and 31 becomes 255; 27 becomes
        // 222.
        const auto widen = [](unsigned v) { return static_cast<std::uint8_t>(v << 3 | v >> 2); };
        colours.push_back({widen(word >> 10 & 31), widen(word >> 5 & 31), widen(word & 31)});
        continue;
      }
      default: {
        const std::size_t n = bits / 8;
        colours.push_back({row[n * x + 2], row[n * x + 1], row[n * x]});
        continue;
      }
      }
      // An index past the end of the palette reads as black.
      const RGBQUAD q = index < format.palette.size() ? format.palette[index] : RGBQUAD{};
      colours.push_back({q.rgbRed, q.rgbGreen, q.rgbBlue});
    }
  }
  return colours;
}

double Psnr(const std::vector<Rgb>& a, const std::vector<Rgb>& b) {
  const auto bytes = [](const std::vector<Rgb>& picture) {
    std::vector<std::uint8_t> channels;
    channels.reserve(3 * picture.size());
    for (const Rgb& c : picture) {
      channels.insert(channels.end(), {c.r, c.g, c.b});
    }
    return channels;
  };
  if (a.size() != b.size() || a.empty()) {
    throw std::invalid_argument("PSNR of pictures of different sizes");
  }
  // The qualified name is needed: this function hides the one of the same name in the enclosing
  // namespace.
  return qvrtest::Psnr(bytes(a), bytes(b));
}

std::string FfmpegPixelFormat(const VideoFormat& decoded) {
  return decoded.header.biBitCount == 16 ? "rgb555le" : "bgr24";
}

// Gives tightly packed rows, top first, without DIB padding. 16-bit pixels stay as words with the
// unused top bit cleared, to avoid a detour through 8-bit channels; everything else becomes blue,
// green, red bytes, with palettes resolved. A 4 × 1 palettized picture gives 12 bytes.
std::vector<std::uint8_t> FfmpegView(const VideoFormat& decoded,
                                     std::span<const std::uint8_t> rows) {
  const std::uint32_t w = static_cast<std::uint32_t>(decoded.header.biWidth);
  const std::uint32_t h = Rows(decoded);
  std::vector<std::uint8_t> view;
  if (decoded.header.biBitCount == 16) {
    for (std::uint32_t y = 0; y < h; ++y) {
      const std::uint8_t* row = rows.data() + TopRowOffset(decoded, y);
      for (std::uint32_t x = 0; x < w; ++x) {
        const auto word =
            static_cast<std::uint16_t>((row[2 * x] | row[2 * x + 1] << 8) & kRgb555Mask);
        view.push_back(static_cast<std::uint8_t>(word));
        view.push_back(static_cast<std::uint8_t>(word >> 8));
      }
    }
    return view;
  }
  for (const Rgb& c : Colours(decoded, rows, w, h)) {
    view.insert(view.end(), {c.b, c.g, c.r});
  }
  return view;
}

} // namespace qvrtest::codecs
