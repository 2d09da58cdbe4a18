#include "avifile/codecs/Yuv420.h"

#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#define QVR_YUV_AVX2
#include <immintrin.h>
#endif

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

// The plain loops below are written for the compiler to vectorise with what every processor of the
// build's kind has; the AVX2 loops further down do the same work by hand.

// Each unpacker spreads a row of n pixels into 8-bit channels.
void UnpackBgrx32(const std::uint8_t* __restrict row, std::size_t n, Channel* __restrict r,
                  Channel* __restrict g, Channel* __restrict b) {
  for (std::size_t x = 0; x < n; ++x) {
    std::uint32_t p;
    std::memcpy(&p, row + 4 * x, 4);
    b[x] = Channel(p & 0xff);
    g[x] = Channel(p >> 8 & 0xff);
    r[x] = Channel(p >> 16 & 0xff);
  }
}

void UnpackBgr24(const std::uint8_t* __restrict row, std::size_t n, Channel* __restrict r,
                 Channel* __restrict g, Channel* __restrict b) {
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

void UnpackRgb565(const std::uint8_t* __restrict row, std::size_t n, Channel* __restrict r,
                  Channel* __restrict g, Channel* __restrict b) {
  Unpack16<6>(row, n, r, g, b);
}

void UnpackRgb555(const std::uint8_t* __restrict row, std::size_t n, Channel* __restrict r,
                  Channel* __restrict g, Channel* __restrict b) {
  Unpack16<5>(row, n, r, g, b);
}

void Luma(const Channel* __restrict r, const Channel* __restrict g, const Channel* __restrict b,
          std::size_t n, std::uint8_t* __restrict luma) {
  for (std::size_t x = 0; x < n; ++x)
    luma[x] = std::uint8_t((kYr * r[x] + kYg * g[x] + kYb * b[x] + kYOffset) >> kShift);
}

// Cb and Cr of a pair of rows, n pixels each, stored one after the other.
void Chroma(const Channel* __restrict r, const Channel* __restrict g, const Channel* __restrict b,
            std::size_t n, std::uint8_t* __restrict cb, std::uint8_t* __restrict cr) {
  for (std::size_t x = 0; x < n / 2; ++x) {
    const std::size_t i = 2 * x, j = n + 2 * x;
    const int rs = r[i] + r[i + 1] + r[j] + r[j + 1];
    const int gs = g[i] + g[i + 1] + g[j] + g[j + 1];
    const int bs = b[i] + b[i + 1] + b[j] + b[j + 1];
    cb[x] = std::uint8_t((kUr * rs + kUg * gs + kUb * bs + kChromaOffset) >> kChromaShift);
    cr[x] = std::uint8_t((kVr * rs + kVg * gs + kVb * bs + kChromaOffset) >> kChromaShift);
  }
}

// Where a pair of rows goes: two rows of luma and one of each chroma plane.
struct Planes {
  std::uint8_t* luma[2];
  std::uint8_t* cb;
  std::uint8_t* cr;
};

void ConvertPlain(Yuv420Converter::Pixels pixels, const std::uint8_t* const rows[2], std::size_t n,
                  const Planes& out, Channel* red, Channel* green, Channel* blue) {
  for (std::size_t k = 0; k < 2; ++k) {
    Channel* r = red + k * n;
    Channel* g = green + k * n;
    Channel* b = blue + k * n;
    switch (pixels) {
    case Yuv420Converter::Pixels::Bgrx32:
      UnpackBgrx32(rows[k], n, r, g, b);
      break;
    case Yuv420Converter::Pixels::Bgr24:
      UnpackBgr24(rows[k], n, r, g, b);
      break;
    case Yuv420Converter::Pixels::Rgb565:
      UnpackRgb565(rows[k], n, r, g, b);
      break;
    case Yuv420Converter::Pixels::Rgb555:
      UnpackRgb555(rows[k], n, r, g, b);
      break;
    }
    Luma(r, g, b, n, out.luma[k]);
  }
  Chroma(red, green, blue, n, out.cb, out.cr);
}

#ifdef QVR_YUV_AVX2
// The AVX2 loops take 32 pixels of both rows at a time straight from the DIB rows. Each group of
// 8 pixels is held as two vectors of 32-bit lanes, lane i for pixel i: one with the pixel's blue
// and green as its low and high 16 bits, one with its red. vpmaddwd multiplies the 16-bit halves
// by a pair of coefficients and adds the two products, exactly, so each sum of products is the
// plain loops' own. The 2x2 sums for chroma are taken on the packed halves too: no sum passes 16
// bits, so adding the lanes adds both halves.
struct Eight {
  __m256i blueGreen, red;
};

// The two 16-bit coefficients of a vpmaddwd, for the low and the high half of each lane.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i Pair(int low, int high) {
  return _mm256_set1_epi32(
      int(std::uint32_t(std::uint16_t(low)) | std::uint32_t(std::uint16_t(high)) << 16));
}

// Readers of 32 pixels of a row into four groups of eight.
struct ReadBgrx32 {
  static constexpr std::size_t kBytes = 4;
  [[gnu::target("avx2"), gnu::always_inline]] static inline void Read(const std::uint8_t* row,
                                                                      Eight out[4]) {
    const __m256i blueGreen =
        _mm256_setr_epi8(0, -1, 1, -1, 4, -1, 5, -1, 8, -1, 9, -1, 12, -1, 13, -1, 0, -1, 1, -1, 4,
                         -1, 5, -1, 8, -1, 9, -1, 12, -1, 13, -1);
    const __m256i red =
        _mm256_setr_epi8(2, -1, -1, -1, 6, -1, -1, -1, 10, -1, -1, -1, 14, -1, -1, -1, 2, -1, -1,
                         -1, 6, -1, -1, -1, 10, -1, -1, -1, 14, -1, -1, -1);
    for (std::size_t k = 0; k < 4; ++k) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + 32 * k));
      out[k] = {_mm256_shuffle_epi8(v, blueGreen), _mm256_shuffle_epi8(v, red)};
    }
  }
};

struct ReadBgr24 {
  static constexpr std::size_t kBytes = 3;
  // Each group's 24 bytes are read as its first 16 and its last 16, so nothing past the group is
  // touched: the first four pixels start at byte 0 of the low half, the last four at byte 4 of
  // the high half.
  [[gnu::target("avx2"), gnu::always_inline]] static inline void Read(const std::uint8_t* row,
                                                                      Eight out[4]) {
    const __m256i blueGreen =
        _mm256_setr_epi8(0, -1, 1, -1, 3, -1, 4, -1, 6, -1, 7, -1, 9, -1, 10, -1, 4, -1, 5, -1, 7,
                         -1, 8, -1, 10, -1, 11, -1, 13, -1, 14, -1);
    const __m256i red =
        _mm256_setr_epi8(2, -1, -1, -1, 5, -1, -1, -1, 8, -1, -1, -1, 11, -1, -1, -1, 6, -1, -1, -1,
                         9, -1, -1, -1, 12, -1, -1, -1, 15, -1, -1, -1);
    for (std::size_t k = 0; k < 4; ++k) {
      const std::uint8_t* p = row + 24 * k;
      const __m256i v = _mm256_inserti128_si256(
          _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))),
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8)), 1);
      out[k] = {_mm256_shuffle_epi8(v, blueGreen), _mm256_shuffle_epi8(v, red)};
    }
  }
};

// A 5-bit or 6-bit channel at the top of each 16-bit lane, widened to 8 bits as the plain loops
// do (its top bits repeated below it).
template <unsigned kBits>
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i Widen(__m256i top) {
  return _mm256_or_si256(_mm256_srli_epi16(top, 8), _mm256_srli_epi16(top, 8 + kBits));
}

template <unsigned kGreenBits> struct Read16 {
  static constexpr std::size_t kBytes = 2;
  [[gnu::target("avx2"), gnu::always_inline]] static inline void Read(const std::uint8_t* row,
                                                                      Eight out[4]) {
    for (std::size_t k = 0; k < 2; ++k) {
      // Pixels 0-3 and 8-11 in the low half, 4-7 and 12-15 in the high half, so that widening
      // the low and the high four of each half gives pixels 0-7 and 8-15 in order.
      const __m256i v = _mm256_permute4x64_epi64(
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + 32 * k)), 0xd8);
      const __m256i b = Widen<5>(_mm256_slli_epi16(v, 11));
      const __m256i g =
          Widen<kGreenBits>(_mm256_slli_epi16(_mm256_srli_epi16(v, 5), 16 - kGreenBits));
      const __m256i r = Widen<5>(_mm256_slli_epi16(_mm256_srli_epi16(v, 5 + kGreenBits), 11));
      const __m256i zero = _mm256_setzero_si256();
      out[2 * k] = {_mm256_unpacklo_epi16(b, g), _mm256_unpacklo_epi16(r, zero)};
      out[2 * k + 1] = {_mm256_unpackhi_epi16(b, g), _mm256_unpackhi_epi16(r, zero)};
    }
  }
};

// The luma of eight pixels, one in each 32-bit lane.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i Luma8(const Eight& e) {
  const __m256i sum = _mm256_add_epi32(_mm256_madd_epi16(e.blueGreen, Pair(kYb, kYg)),
                                       _mm256_madd_epi16(e.red, Pair(kYr, 0)));
  return _mm256_srli_epi32(_mm256_add_epi32(sum, _mm256_set1_epi32(kYOffset)), kShift);
}

// 32 luma bytes from four groups.
[[gnu::target("avx2"), gnu::always_inline]] inline void StoreLuma(const Eight e[4],
                                                                  std::uint8_t* luma) {
  // Packing works within each 128-bit half: the bytes come out in runs of four, in the order
  // 0 8 16 24 4 12 20 28 (in pixels), which the permutation puts back.
  const __m256i words = _mm256_packus_epi16(_mm256_packs_epi32(Luma8(e[0]), Luma8(e[1])),
                                            _mm256_packs_epi32(Luma8(e[2]), Luma8(e[3])));
  _mm256_storeu_si256(
      reinterpret_cast<__m256i*>(luma),
      _mm256_permutevar8x32_epi32(words, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7)));
}

// Cb or Cr of the eight 2x2 blocks whose sums are given, in the order 0 1 4 5 2 3 6 7.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i Chroma8(__m256i blueGreen, __m256i red,
                                                                   int kr, int kg, int kb) {
  const __m256i sum = _mm256_add_epi32(_mm256_madd_epi16(blueGreen, Pair(kb, kg)),
                                       _mm256_madd_epi16(red, Pair(kr, 0)));
  return _mm256_srli_epi32(_mm256_add_epi32(sum, _mm256_set1_epi32(kChromaOffset)), kChromaShift);
}

// 16 Cb and 16 Cr bytes from the four groups of each row.
[[gnu::target("avx2"), gnu::always_inline]] inline void
StoreChroma(const Eight top[4], const Eight bottom[4], std::uint8_t* cb, std::uint8_t* cr) {
  __m256i blueGreen[4], red[4];
  for (std::size_t k = 0; k < 4; ++k) {
    blueGreen[k] = _mm256_add_epi16(top[k].blueGreen, bottom[k].blueGreen);
    red[k] = _mm256_add_epi32(top[k].red, bottom[k].red);
  }
  // Adding neighbouring lanes of pixels 0-7 and 8-15 gives the blocks 0 1 4 5 2 3 6 7.
  const __m256i bg0 = _mm256_hadd_epi32(blueGreen[0], blueGreen[1]);
  const __m256i bg1 = _mm256_hadd_epi32(blueGreen[2], blueGreen[3]);
  const __m256i r0 = _mm256_hadd_epi32(red[0], red[1]);
  const __m256i r1 = _mm256_hadd_epi32(red[2], red[3]);
  const __m256i u =
      _mm256_packs_epi32(Chroma8(bg0, r0, kUr, kUg, kUb), Chroma8(bg1, r1, kUr, kUg, kUb));
  const __m256i v =
      _mm256_packs_epi32(Chroma8(bg0, r0, kVr, kVg, kVb), Chroma8(bg1, r1, kVr, kVg, kVb));
  // Each half now holds Cb then Cr of the blocks 0 1 4 5 8 9 12 13 (the low half) or
  // 2 3 6 7 10 11 14 15 (the high half): the Cb bytes of both halves go to the low half and the
  // Cr bytes to the high one, where pairs of blocks are put in order.
  const __m256i halves = _mm256_permute4x64_epi64(_mm256_packus_epi16(u, v), 0xd8);
  const __m256i bytes = _mm256_shuffle_epi8(
      halves, _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15, 0, 1, 8, 9, 2,
                               3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(cb), _mm256_castsi256_si128(bytes));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(cr), _mm256_extracti128_si256(bytes, 1));
}

template <class Reader>
[[gnu::target("avx2"), gnu::always_inline]] inline void
Convert32(const std::uint8_t* top, const std::uint8_t* bottom, std::uint8_t* luma0,
          std::uint8_t* luma1, std::uint8_t* cb, std::uint8_t* cr) {
  Eight upper[4], lower[4];
  Reader::Read(top, upper);
  Reader::Read(bottom, lower);
  StoreLuma(upper, luma0);
  StoreLuma(lower, luma1);
  StoreChroma(upper, lower, cb, cr);
}

template <class Reader>
[[gnu::target("avx2")]] void ConvertAvx2(const std::uint8_t* const rows[2], std::size_t n,
                                         const Planes& out) {
  constexpr std::size_t kGroup = 32, kBytes = Reader::kBytes;
  std::size_t x = 0;
  for (; x + kGroup <= n; x += kGroup)
    Convert32<Reader>(rows[0] + kBytes * x, rows[1] + kBytes * x, out.luma[0] + x, out.luma[1] + x,
                      out.cb + x / 2, out.cr + x / 2);
  if (x == n)
    return;
  // The last pixels, fewer than a group, go through a copy of a whole group.
  const std::size_t left = n - x;
  std::uint8_t in[2][kGroup * kBytes] = {}, luma[2][kGroup], cb[kGroup / 2], cr[kGroup / 2];
  std::memcpy(in[0], rows[0] + kBytes * x, kBytes * left);
  std::memcpy(in[1], rows[1] + kBytes * x, kBytes * left);
  Convert32<Reader>(in[0], in[1], luma[0], luma[1], cb, cr);
  std::memcpy(out.luma[0] + x, luma[0], left);
  std::memcpy(out.luma[1] + x, luma[1], left);
  std::memcpy(out.cb + x / 2, cb, left / 2);
  std::memcpy(out.cr + x / 2, cr, left / 2);
}

void ConvertAvx2(Yuv420Converter::Pixels pixels, const std::uint8_t* const rows[2], std::size_t n,
                 const Planes& out) {
  switch (pixels) {
  case Yuv420Converter::Pixels::Bgrx32:
    ConvertAvx2<ReadBgrx32>(rows, n, out);
    break;
  case Yuv420Converter::Pixels::Bgr24:
    ConvertAvx2<ReadBgr24>(rows, n, out);
    break;
  case Yuv420Converter::Pixels::Rgb565:
    ConvertAvx2<Read16<6>>(rows, n, out);
    break;
  case Yuv420Converter::Pixels::Rgb555:
    ConvertAvx2<Read16<5>>(rows, n, out);
    break;
  }
}

bool HasAvx2() {
  return __builtin_cpu_supports("avx2");
}
#else
bool HasAvx2() {
  return false;
}
#endif

} // namespace

Yuv420Converter::Yuv420Converter(Pixels pixels, std::uint32_t width, std::uint32_t height,
                                 bool plain)
    : pixels_(pixels), width_(width), height_(height), avx2_(!plain && HasAvx2()) {
  if (!avx2_) {
    red_.resize(2 * std::size_t(width));
    green_.resize(2 * std::size_t(width));
    blue_.resize(2 * std::size_t(width));
  }
}

void Yuv420Converter::Convert(const std::uint8_t* top, std::ptrdiff_t stride,
                              std::uint8_t* const planes[3], const int strides[3]) {
  for (std::uint32_t y = 0; y < height_; y += 2) {
    const std::uint8_t* const rows[2] = {top + std::ptrdiff_t(y) * stride,
                                         top + std::ptrdiff_t(y + 1) * stride};
    const Planes out{{planes[0] + std::ptrdiff_t(y) * strides[0],
                      planes[0] + std::ptrdiff_t(y + 1) * strides[0]},
                     planes[1] + std::ptrdiff_t(y / 2) * strides[1],
                     planes[2] + std::ptrdiff_t(y / 2) * strides[2]};
#ifdef QVR_YUV_AVX2
    if (avx2_) {
      ConvertAvx2(pixels_, rows, width_, out);
      continue;
    }
#endif
    ConvertPlain(pixels_, rows, width_, out, red_.data(), green_.data(), blue_.data());
  }
}

} // namespace avifile::codecs
