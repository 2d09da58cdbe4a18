/*
 * Converts RGB pictures to planar 4:2:0 YCbCr, two rows at a time. Convert has each row spread
 * into separate red, green and blue buffers by the unpacker for the pixel format, then writes that
 * row's luma. Once both rows of a pair are in the buffers, it derives one Cb and one Cr sample
 * from each 2x2 square. The arithmetic is all integer, with fixed-point weights whose results fit
 * a byte without clamping.
 */
#include "avifile/codecs/Yuv420.h"

#include <cstring>

namespace avifile::codecs {

namespace {

// BT.601 in the limited range, scaled by 2^14: Y = 16 + 0.2568 R + 0.5041 G + 0.0979 B,
// Cb = 128 - 0.1482 R - 0.2910 G + 0.4392 B, Cr = 128 + 0.4392 R - 0.3678 G - 0.0714 B.
constexpr int kShift = 14;
constexpr int kYr = 4207, kYg = 8260, kYb = 1604;
constexpr int kUr = -2428, kUg = -4768, kUb = 7196;
// The Cb weights sum to zero and so do the Cr weights, so any grey gives exactly 128 in both
// planes. Changing one weight alone would tint greys.
constexpr int kVr = 7196, kVg = -6026, kVb = -1170;
// The second term is one half at this scale, so the right shift rounds to nearest instead of down.
constexpr int kYOffset = (16 << kShift) + (1 << (kShift - 1));
// Chroma takes sums of four pixels: two more bits of scale.
constexpr int kChromaShift = kShift + 2;
constexpr int kChromaOffset = (128 << kChromaShift) + (1 << (kChromaShift - 1));

using Channel = std::uint16_t;

// The loops below are written for the compiler to vectorise; on x86-64 each also has a copy for
// AVX2, chosen when the program loads.
// ThreadSanitizer cannot run the copies' resolver, which the loader calls before it starts.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QVR_THREAD_SANITIZER
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define QVR_THREAD_SANITIZER
#endif
#if defined(__x86_64__) && defined(__GNUC__) && !defined(QVR_THREAD_SANITIZER)
#define QVR_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define QVR_VECTOR_CLONES
#endif

// Each unpacker spreads a row of n pixels into 8-bit channels.
QVR_VECTOR_CLONES void UnpackBgrx32(const std::uint8_t* __restrict row, std::size_t n,
                                    Channel* __restrict r, Channel* __restrict g,
                                    Channel* __restrict b) {
  for (std::size_t x = 0; x < n; ++x) {
    std::uint32_t p;
    // Reads the pixel without needing an aligned row; the shifts below rely on little-endian
    // order, with blue in the lowest byte. The top byte is ignored.
    std::memcpy(&p, row + 4 * x, 4);
    b[x] = Channel(p & 0xff);
    g[x] = Channel(p >> 8 & 0xff);
    r[x] = Channel(p >> 16 & 0xff);
  }
}

QVR_VECTOR_CLONES void UnpackBgr24(const std::uint8_t* __restrict row, std::size_t n,
                                   Channel* __restrict r, Channel* __restrict g,
                                   Channel* __restrict b) {
  for (std::size_t x = 0; x < n; ++x) {
    b[x] = row[3 * x];
    g[x] = row[3 * x + 1];
    r[x] = row[3 * x + 2];
  }
}

// Serves both 16-bit layouts: red sits just above green, so its shift is 11 with six green bits
// and 10 with five, where the mask also drops the unused top bit.
template <unsigned kGreenBits>
inline void Unpack16(const std::uint8_t* __restrict row, std::size_t n, Channel* __restrict r,
                     Channel* __restrict g, Channel* __restrict b) {
  constexpr unsigned kGreenMask = (1u << kGreenBits) - 1;
  for (std::size_t x = 0; x < n; ++x) {
    std::uint16_t p;
    std::memcpy(&p, row + 2 * x, 2);
    const unsigned r5 = p >> (5 + kGreenBits) & 0x1f, gn = p >> 5 & kGreenMask, b5 = p & 0x1f;
    r[x] = Channel(r5 << 3 | r5 >> 2);
    // Repeating the high bits in the low ones makes full scale reach 255: five bits of 31 give 248
    // | 7, six bits of 63 give 252 | 3.
    g[x] = Channel(gn << (8 - kGreenBits) | gn >> (2 * kGreenBits - 8));
    b[x] = Channel(b5 << 3 | b5 >> 2);
  }
}

QVR_VECTOR_CLONES void UnpackRgb565(const std::uint8_t* __restrict row, std::size_t n,
                                    Channel* __restrict r, Channel* __restrict g,
                                    Channel* __restrict b) {
  Unpack16<6>(row, n, r, g, b);
}

QVR_VECTOR_CLONES void UnpackRgb555(const std::uint8_t* __restrict row, std::size_t n,
                                    Channel* __restrict r, Channel* __restrict g,
                                    Channel* __restrict b) {
  Unpack16<5>(row, n, r, g, b);
}

QVR_VECTOR_CLONES void Luma(const Channel* __restrict r, const Channel* __restrict g,
                            const Channel* __restrict b, std::size_t n,
                            std::uint8_t* __restrict luma) {
  // White gives (255 * 14071 + 270336) >> 14 = 235 and black gives 16, so the narrowing cast loses
  // nothing.
  for (std::size_t x = 0; x < n; ++x)
    luma[x] = std::uint8_t((kYr * r[x] + kYg * g[x] + kYb * b[x] + kYOffset) >> kShift);
}

// Cb and Cr of a pair of rows, n pixels each, stored one after the other.
QVR_VECTOR_CLONES void Chroma(const Channel* __restrict r, const Channel* __restrict g,
                              const Channel* __restrict b, std::size_t n,
                              std::uint8_t* __restrict cb, std::uint8_t* __restrict cr) {
  for (std::size_t x = 0; x < n / 2; ++x) {
    // i is in the first row and j directly below it in the second, which starts n entries in.
    const std::size_t i = 2 * x, j = n + 2 * x;
    const int rs = r[i] + r[i + 1] + r[j] + r[j + 1];
    const int gs = g[i] + g[i + 1] + g[j] + g[j + 1];
    const int bs = b[i] + b[i + 1] + b[j] + b[j + 1];
    // The sums are not divided by four first; the wider shift does that. Pure blue, with bs =
    // 1020, gives 240 and yellow gives 16, so the total stays positive and fits a byte.
    cb[x] = std::uint8_t((kUr * rs + kUg * gs + kUb * bs + kChromaOffset) >> kChromaShift);
    cr[x] = std::uint8_t((kVr * rs + kVg * gs + kVb * bs + kChromaOffset) >> kChromaShift);
  }
}

} // namespace

// Each channel buffer holds two rows, the pair that Chroma reads together.
Yuv420Converter::Yuv420Converter(Pixels pixels, std::uint32_t width, std::uint32_t height)
    : pixels_(pixels), width_(width), height_(height), red_(2 * std::size_t(width)),
      green_(2 * std::size_t(width)), blue_(2 * std::size_t(width)) {}

// Width and height must be even: rows are taken in pairs, so an odd height would touch a row past
// the end. The channel buffers are overwritten for each pair, so one converter cannot run two
// calls at once.
void Yuv420Converter::Convert(const std::uint8_t* top, std::ptrdiff_t stride,
                              std::uint8_t* const planes[3], const int strides[3]) {
  const std::size_t w = width_;
  for (std::uint32_t y = 0; y < height_; y += 2) {
    for (std::uint32_t k = 0; k < 2; ++k) {
      // The signed arithmetic lets a negative stride walk a bottom-up picture, with top pointing
      // at its uppermost row.
      const std::uint8_t* row = top + std::ptrdiff_t(y + k) * stride;
      Channel* r = red_.data() + k * w;
      Channel* g = green_.data() + k * w;
      Channel* b = blue_.data() + k * w;
      switch (pixels_) {
      case Pixels::Bgrx32:
        UnpackBgrx32(row, w, r, g, b);
        break;
      case Pixels::Bgr24:
        UnpackBgr24(row, w, r, g, b);
        break;
      case Pixels::Rgb565:
        UnpackRgb565(row, w, r, g, b);
        break;
      case Pixels::Rgb555:
        UnpackRgb555(row, w, r, g, b);
        break;
      }
      Luma(r, g, b, w, planes[0] + std::ptrdiff_t(y + k) * strides[0]);
    }
    Chroma(red_.data(), green_.data(), blue_.data(), w,
           planes[1] + std::ptrdiff_t(y / 2) * strides[1],
           planes[2] + std::ptrdiff_t(y / 2) * strides[2]);
  }
}

} // namespace avifile::codecs
