// The Video 1 encoder's 16-bit variant: the coder of RGB555 blocks from 16-, 24- or 32-bit input.
#include "avifile/codecs/Video1EncoderDriver.h"
#include "avifile/codecs/Video1EncoderInternal.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

namespace avifile::codecs::video1::encoder {

namespace {

constexpr std::size_t kTwoColourBytes16 = 6;
constexpr std::size_t kEightColourBytes16 = 18;

constexpr unsigned kChannelBits = 5;
constexpr unsigned kLevels5 = 1u << kChannelBits;
constexpr unsigned kExpandShift = 8 - kChannelBits;
constexpr unsigned kExpandLowShift = 2 * kChannelBits - 8;
constexpr unsigned kRed8 = 2; // byte offsets in a 24/32-bit pixel: B, G, R
constexpr unsigned kGreen8 = 1;
constexpr unsigned kBlue8 = 0;

// The 5-bit level whose expansion (v << 3 | v >> 2, as decoders widen RGB555) is nearest to each
// 8-bit level.
constexpr std::array<std::uint8_t, kByteLevels> MakeLevelTable() {
  std::array<std::uint8_t, kByteLevels> table{};
  for (unsigned v = 0; v < kByteLevels; ++v) {
    unsigned best = 0;
    unsigned bestError = kByteLevels;
    for (unsigned level = 0; level < kLevels5; ++level) {
      const unsigned expanded = level << kExpandShift | level >> kExpandLowShift;
      const unsigned error = expanded > v ? expanded - v : v - expanded;
      if (error < bestError) {
        best = level;
        bestError = error;
      }
    }
    table[v] = static_cast<std::uint8_t>(best);
  }
  return table;
}

constexpr auto kTo5 = MakeLevelTable();

// The same levels by arithmetic, which a loop over a block's pixels does in vector registers.
constexpr unsigned kTo5Factor = 31;
constexpr unsigned kTo5Offset = 131;
constexpr unsigned kTo5Shift = 8;

constexpr unsigned To5(unsigned v) {
  return (v * kTo5Factor + kTo5Offset) >> kTo5Shift;
}

constexpr bool To5MatchesTheTable() {
  for (unsigned v = 0; v < kByteLevels; ++v) {
    if (To5(v) != kTo5[v]) {
      return false;
    }
  }
  return true;
}
static_assert(To5MatchesTheTable());

// Five-bit levels widened as decoders widen them come back as themselves.
constexpr bool To5KeepsWidenedLevels() {
  for (unsigned level = 0; level < kLevels5; ++level) {
    if (To5(level << kExpandShift | level >> kExpandLowShift) != level) {
      return false;
    }
  }
  return true;
}
static_assert(To5KeepsWidenedLevels());

// Rounded means of five-bit levels, (sum + count / 2) / count, by arithmetic that runs in vector
// registers of 16-bit lanes: a shift for 16, a multiplication for 1, 2 and 3 (by 2^7 / count,
// exact for 1 and 2) and a float division for any count (exact: a quotient within 1/16 below a
// whole number does not round up to it).
constexpr unsigned kThirdFactor = 43; // 2^7 / 3, rounded up
constexpr unsigned kHalfFactor = 1u << 6;
constexpr unsigned kWholeFactor = 1u << 7;
constexpr unsigned kThirdShift = 7;

constexpr bool ThirdsAreExact() {
  for (unsigned n = 0; n <= 3 * (kLevels5 - 1) + 1; ++n) {
    if ((n * kThirdFactor) >> kThirdShift != n / 3) {
      return false;
    }
  }
  return true;
}
static_assert(ThirdsAreExact());

// A block's measures as the coder weighs them.
using Lane = std::int32_t;

// Blocks are measured side by side, one in each lane of a vector: every step of a block's
// arithmetic is then one instruction for all of them (one instruction for sixteen with AVX2, four
// for sixteen without), without the sums across a register that a block held in one would need.
constexpr unsigned kLanes = 16;
// Vectors of lanes: sixteen of 16 bits for AVX2, four of 32 bits for the SSE2 that every x86-64
// processor has; eight of 32 bits, for AVX2 too, as the 16-bit lanes' levels are read.
//
// Levels are five bits and what is weighed of them fits 16 bits: a pixel's squared distance is at
// most 3 × 31², a quadrant's cost of a split (below) at most 6 × 3 × 31², and sums of a block's
// 16 distances at most 16 × 3 × 31² < 2^16. The sums that pass 2^15 are taken in unsigned lanes
// (Unsigned<V>), which wrap, and only stored, as unsigned; a cost computed through sums that
// wrap is right once it is back below 2^15, where it is compared.
using Lanes16 = std::int16_t __attribute__((vector_size(16 * sizeof(std::int16_t))));
using Lanes8 = Lane __attribute__((vector_size(8 * sizeof(Lane))));
using Lanes4 = Lane __attribute__((vector_size(4 * sizeof(Lane))));
template <class V> using Element = std::remove_cvref_t<decltype(std::declval<V>()[0])>;
template <class V> constexpr unsigned kWidth = sizeof(V) / sizeof(Element<V>);
// The vectors of words, of unsigned lanes and of floats with as many lanes as V.
template <class V> struct Like;
template <> struct Like<Lanes16> {
  using Unsigned = std::uint16_t __attribute__((vector_size(16 * sizeof(std::uint16_t))));
};
template <> struct Like<Lanes8> {
  using Words = std::uint32_t __attribute__((vector_size(8 * sizeof(std::uint32_t))));
  using Unsigned = Words;
  using Floats = float __attribute__((vector_size(8 * sizeof(float))));
};
template <> struct Like<Lanes4> {
  using Words = std::uint32_t __attribute__((vector_size(4 * sizeof(std::uint32_t))));
  using Unsigned = Words;
  using Floats = float __attribute__((vector_size(4 * sizeof(float))));
};
template <class V> using Unsigned = typename Like<V>::Unsigned;

// A vector of V with `value` in every lane.
template <class V> [[gnu::always_inline]] inline V All(unsigned value) {
  return V{} + static_cast<Element<V>>(value);
}

// The lanes of v as unsigned, which wrap, and back.
template <class V> [[gnu::always_inline]] inline Unsigned<V> Wrapping(const V& v) {
  return reinterpret_cast<Unsigned<V>>(v);
}
template <class V> [[gnu::always_inline]] inline V Signed(const Unsigned<V>& v) {
  return reinterpret_cast<V>(v);
}

// kLanes blocks as the coder reads them, block by block (0xRRGGBB and RGB555 words), and their
// measures: for each code its colours, flags and squared error, indexed [colour][lane].
struct Batch {
  using Lanes = Lane[kLanes];
  alignas(32) std::uint32_t input[kLanes][kBlockPixels];
  alignas(32) std::uint32_t shown[kLanes][kBlockPixels]; // for frames that are not key frames

  Lanes keepError;
  Lanes fill;
  Lanes fillError;
  Lanes exact; // at most two colours: then exactColours and exactFlags code the block
  Lanes exactColours[2];
  Lanes exactFlags;
  Lanes twoColours[2];
  Lanes twoFlags; // bit set: first colour
  Lanes twoError;
  Lanes eightColours[2 * kQuadrants];
  Lanes eightFlags; // bit set: first colour of the quadrant's pair
  Lanes eightError;
};

// The same for the blocks of one vector, with their five-bit levels, indexed [pixel].
template <class V> struct Work {
  V r[kBlockPixels];
  V g[kBlockPixels];
  V b[kBlockPixels];
  V words[kBlockPixels]; // RGB555 of the levels
  V norms[kBlockPixels]; // squared lengths of the levels, r² + g² + b²
  V sum[3];              // of the levels of each channel
  V shownR[kBlockPixels];
  V shownG[kBlockPixels];
  V shownB[kBlockPixels];

  V keepError;
  V fill;
  V fillError;
  V exact;
  V exactColours[2];
  V exactFlags;
  V twoColours[2];
  V twoFlags;
  V twoError;
  V eightColours[2 * kQuadrants];
  V eightFlags;
  V eightError;
};

// Comparisons of lanes give -1 where true: these make 1 of it.
template <class V> [[gnu::always_inline]] inline V Ones(const V& truth) {
  return truth & 1;
}

// The lanes of a where `mask` (a comparison's result, or lanes of 0 and -1) is true, else those
// of b: a blend where the vector unit has one, bit operations where not.
template <class V> [[gnu::always_inline]] inline V Select(const V& mask, const V& a, const V& b) {
  return mask != 0 ? a : b;
}

template <class V> [[gnu::always_inline]] inline V Min(const V& a, const V& b) {
  return Select(a < b, a, b);
}

template <class V> [[gnu::always_inline]] inline V Max(const V& a, const V& b) {
  return Select(a > b, a, b);
}

template <class V> [[gnu::always_inline]] inline V Rgb555Lanes(const V& r, const V& g, const V& b) {
  return r << kRedShift | g << kGreenShift | b;
}

template <class V>
[[gnu::always_inline]] inline V Distance(const V& r, const V& g, const V& b, const V& r0,
                                         const V& g0, const V& b0) {
  const V dr = r - r0;
  const V dg = g - g0;
  const V db = b - b0;
  return dr * dr + dg * dg + db * db;
}

template <class V> [[gnu::always_inline]] inline V MeanOf16Lanes(const V& sum) {
  return (sum + static_cast<Element<V>>(kBlockPixels / 2)) >> 4;
}

// Of 1, 2 or 3 levels, the count in each lane: the factor for the count, which the means of
// every channel share, and the mean.
template <class V> [[gnu::always_inline]] inline V FewFactor(const V& count) {
  return Select(count == 1, V{} + static_cast<Element<V>>(kWholeFactor),
                Select(count == 2, V{} + static_cast<Element<V>>(kHalfFactor),
                       V{} + static_cast<Element<V>>(kThirdFactor)));
}

template <class V>
[[gnu::always_inline]] inline V MeanOfFewLanes(const V& sum, const V& count, const V& factor) {
  return ((sum + (count >> 1)) * factor) >> kThirdShift;
}

// n / d of levels' sums by a float division (exact, as above); 16-bit lanes in pairs, as 32-bit
// ones.
template <class V> [[gnu::always_inline]] inline V Quotient(const V& n, const V& d) {
  if constexpr (std::is_same_v<V, Lanes16>) {
    const Lanes8 ns = reinterpret_cast<Lanes8>(n);
    const Lanes8 ds = reinterpret_cast<Lanes8>(d);
    const Lanes8 low = Quotient<Lanes8>(ns & 0xFFFF, ds & 0xFFFF);
    const Lanes8 high = Quotient<Lanes8>(ns >> 16, ds >> 16);
    return reinterpret_cast<Lanes16>(low | high << 16);
  } else {
    return __builtin_convertvector(__builtin_convertvector(n, typename Like<V>::Floats) /
                                       __builtin_convertvector(d, typename Like<V>::Floats),
                                   V);
  }
}

// Of any count from 1 to 16.
template <class V> [[gnu::always_inline]] inline V MeanOfAnyLanes(const V& sum, const V& count) {
  return Quotient(sum + (count >> 1), count);
}

// out[k] gets word k of the blocks from `first` on: lane l holds in[first + l][k].
template <class V>
[[gnu::always_inline]] inline void Transpose(const std::uint32_t (&in)[kLanes][kBlockPixels],
                                             unsigned first, V (&out)[kBlockPixels]) {
  using Words = typename Like<V>::Words;
  if constexpr (kWidth<V> == 8) {
    for (unsigned half = 0; half < 2; ++half) {
      Words a[8];
      for (unsigned l = 0; l < 8; ++l) {
        std::memcpy(&a[l], &in[first + l][half * 8], sizeof(Words));
      }
      // Pairs of blocks' words side by side, then fours, then all eight; each 128-bit half of a
      // vector keeps to itself until the last step.
      Words pairs[8];
      for (unsigned l = 0; l < 8; l += 2) {
        pairs[l] = __builtin_shufflevector(a[l], a[l + 1], 0, 8, 1, 9, 4, 12, 5, 13);
        pairs[l + 1] = __builtin_shufflevector(a[l], a[l + 1], 2, 10, 3, 11, 6, 14, 7, 15);
      }
      Words fours[8];
      for (unsigned p = 0; p < 8; p += 4) {
        fours[p] = __builtin_shufflevector(pairs[p], pairs[p + 2], 0, 1, 8, 9, 4, 5, 12, 13);
        fours[p + 1] = __builtin_shufflevector(pairs[p], pairs[p + 2], 2, 3, 10, 11, 6, 7, 14, 15);
        fours[p + 2] =
            __builtin_shufflevector(pairs[p + 1], pairs[p + 3], 0, 1, 8, 9, 4, 5, 12, 13);
        fours[p + 3] =
            __builtin_shufflevector(pairs[p + 1], pairs[p + 3], 2, 3, 10, 11, 6, 7, 14, 15);
      }
      for (unsigned j = 0; j < 4; ++j) {
        out[half * 8 + j] = reinterpret_cast<V>(
            __builtin_shufflevector(fours[j], fours[j + 4], 0, 1, 2, 3, 8, 9, 10, 11));
        out[half * 8 + j + 4] = reinterpret_cast<V>(
            __builtin_shufflevector(fours[j], fours[j + 4], 4, 5, 6, 7, 12, 13, 14, 15));
      }
    }
  } else {
    static_assert(kWidth<V> == 4);
    for (unsigned quarter = 0; quarter < 4; ++quarter) {
      Words a[4];
      for (unsigned l = 0; l < 4; ++l) {
        std::memcpy(&a[l], &in[first + l][quarter * 4], sizeof(Words));
      }
      const Words low01 = __builtin_shufflevector(a[0], a[1], 0, 4, 1, 5);
      const Words high01 = __builtin_shufflevector(a[0], a[1], 2, 6, 3, 7);
      const Words low23 = __builtin_shufflevector(a[2], a[3], 0, 4, 1, 5);
      const Words high23 = __builtin_shufflevector(a[2], a[3], 2, 6, 3, 7);
      out[quarter * 4] = reinterpret_cast<V>(__builtin_shufflevector(low01, low23, 0, 1, 4, 5));
      out[quarter * 4 + 1] = reinterpret_cast<V>(__builtin_shufflevector(low01, low23, 2, 3, 6, 7));
      out[quarter * 4 + 2] =
          reinterpret_cast<V>(__builtin_shufflevector(high01, high23, 0, 1, 4, 5));
      out[quarter * 4 + 3] =
          reinterpret_cast<V>(__builtin_shufflevector(high01, high23, 2, 3, 6, 7));
    }
  }
}

// The five-bit levels of pixel k of the blocks from the bytes of its channels, with their RGB555
// words and squared lengths; and those of what is shown there, from its RGB555 words.
template <class V>
[[gnu::always_inline]] inline void PutLevels(Work<V>& t, unsigned k, const V& red, const V& green,
                                             const V& blue) {
  const auto to5 = [](const V& level) {
    return (level * static_cast<Element<V>>(kTo5Factor) + static_cast<Element<V>>(kTo5Offset)) >>
           kTo5Shift;
  };
  t.r[k] = to5(red);
  t.g[k] = to5(green);
  t.b[k] = to5(blue);
  t.words[k] = Rgb555Lanes(t.r[k], t.g[k], t.b[k]);
  t.norms[k] = t.r[k] * t.r[k] + t.g[k] * t.g[k] + t.b[k] * t.b[k];
}

template <class V>
[[gnu::always_inline]] inline void PutShown(Work<V>& t, unsigned k, const V& word) {
  t.shownR[k] = word >> kRedShift & kChannelMask;
  t.shownG[k] = word >> kGreenShift & kChannelMask;
  t.shownB[k] = word & kChannelMask;
}

// The channels' bytes of 0xRRGGBB words, the high byte left out.
template <class V> [[gnu::always_inline]] inline V RedOf(const V& word) {
  return word >> 16 & 0xFF;
}
template <class V> [[gnu::always_inline]] inline V GreenOf(const V& word) {
  return word >> 8 & 0xFF;
}
template <class V> [[gnu::always_inline]] inline V BlueOf(const V& word) {
  return word & 0xFF;
}

// The words of eight blocks of the batch, from `first` on, for each pixel.
struct BatchWords {
  const Batch& batch;

  [[gnu::always_inline]] void Input(unsigned first, Lanes8 (&v)[kBlockPixels]) const {
    Transpose(batch.input, first, v);
  }
  [[gnu::always_inline]] void Shown(unsigned first, Lanes8 (&v)[kBlockPixels]) const {
    Transpose(batch.shown, first, v);
  }
};

// kLanes blocks side by side, inside the picture: the pixels of row r (bottom row first) from
// input[r] on, and what is shown there from shown on, rows `stride` pixels apart. The input
// rows have bytes to read beyond the blocks' last pixel: a row of 24-bit pixels is read four
// bytes past it.
struct Span {
  const std::uint8_t* input[kBlockSide];
  unsigned pixelBytes; // 3 (B, G, R) or 4 (B, G, R, X)
  const std::uint16_t* shown;
  std::size_t stride;
};

// Four pixel rows of 8 blocks side by side, block j's and block j + 4's in row j (their four
// words each), turned into four rows of a pixel of all eight, the blocks in order.
[[gnu::always_inline]] inline void Transpose4(Like<Lanes8>::Words (&y)[kBlockSide], Lanes8* out) {
  using Words = Like<Lanes8>::Words;
  const Words a = __builtin_shufflevector(y[0], y[1], 0, 8, 1, 9, 4, 12, 5, 13);
  const Words b = __builtin_shufflevector(y[0], y[1], 2, 10, 3, 11, 6, 14, 7, 15);
  const Words c = __builtin_shufflevector(y[2], y[3], 0, 8, 1, 9, 4, 12, 5, 13);
  const Words d = __builtin_shufflevector(y[2], y[3], 2, 10, 3, 11, 6, 14, 7, 15);
  out[0] = reinterpret_cast<Lanes8>(__builtin_shufflevector(a, c, 0, 1, 8, 9, 4, 5, 12, 13));
  out[1] = reinterpret_cast<Lanes8>(__builtin_shufflevector(a, c, 2, 3, 10, 11, 6, 7, 14, 15));
  out[2] = reinterpret_cast<Lanes8>(__builtin_shufflevector(b, d, 0, 1, 8, 9, 4, 5, 12, 13));
  out[3] = reinterpret_cast<Lanes8>(__builtin_shufflevector(b, d, 2, 3, 10, 11, 6, 7, 14, 15));
}

// The words of eight blocks of a span, from block `first` on, straight from the picture's rows,
// without the batch's copies: the busy picture's way, where the changed blocks lie side by side.
struct SpanWords {
  const Span& span;

  [[gnu::always_inline]] void Input(unsigned first, Lanes8 (&v)[kBlockPixels]) const {
    using Words = Like<Lanes8>::Words;
    using Quad = std::uint32_t __attribute__((vector_size(4 * sizeof(std::uint32_t))));
    using Bytes = std::uint8_t __attribute__((vector_size(sizeof(Words))));
    const std::size_t blockBytes = kBlockSide * span.pixelBytes;
    for (unsigned r = 0; r < kBlockSide; ++r) {
      const std::uint8_t* row = span.input[r] + first * blockBytes;
      Words y[kBlockSide];
      for (unsigned j = 0; j < kBlockSide; ++j) {
        Quad low;
        Quad high;
        std::memcpy(&low, row + j * blockBytes, sizeof low);
        std::memcpy(&high, row + (j + kBlockSide) * blockBytes, sizeof high);
        y[j] = __builtin_shufflevector(low, high, 0, 1, 2, 3, 4, 5, 6, 7);
        if (span.pixelBytes == 3) {
          // Four pixels of three bytes to four words; the high byte is left out later.
          const Bytes bytes = reinterpret_cast<Bytes>(y[j]);
          y[j] = reinterpret_cast<Words>(__builtin_shufflevector(
              bytes, bytes, 0, 1, 2, 2, 3, 4, 5, 5, 6, 7, 8, 8, 9, 10, 11, 11, 16, 17, 18, 18, 19,
              20, 21, 21, 22, 23, 24, 24, 25, 26, 27, 27));
        }
      }
      Transpose4(y, v + r * kBlockSide);
    }
  }

  [[gnu::always_inline]] void Shown(unsigned first, Lanes8 (&v)[kBlockPixels]) const {
    using Words = Like<Lanes8>::Words;
    using Pixels = std::uint16_t __attribute__((vector_size(8 * sizeof(std::uint16_t))));
    using Four = std::uint16_t __attribute__((vector_size(kBlockSide * sizeof(std::uint16_t))));
    for (unsigned r = 0; r < kBlockSide; ++r) {
      const std::uint16_t* row = span.shown + r * span.stride + first * kBlockSide;
      Words y[kBlockSide];
      for (unsigned j = 0; j < kBlockSide; ++j) {
        Four low;
        Four high;
        std::memcpy(&low, row + j * kBlockSide, sizeof low);
        std::memcpy(&high, row + (j + kBlockSide) * kBlockSide, sizeof high);
        const Pixels both = __builtin_shufflevector(low, high, 0, 1, 2, 3, 4, 5, 6, 7);
        y[j] = __builtin_convertvector(both, Words);
      }
      Transpose4(y, v + r * kBlockSide);
    }
  }
};

// Sixteen blocks' levels, read as two times eight 32-bit words, take the 16-bit lanes of those
// words in pairs: lane 2i holds block i's, lane 2i + 1 block i + 8's. The measures keep to their
// lanes, and the batch's lanes are put back in order when they are stored.
template <class Words> struct Read16 {
  Words words;

  [[gnu::always_inline]] void Input(Work<Lanes16>& t, unsigned) const {
    Lanes8 low[kBlockPixels];
    Lanes8 high[kBlockPixels];
    words.Input(0, low);
    words.Input(kLanes / 2, high);
    constexpr Lane kHighByte = 0xFF << 16;
    for (unsigned k = 0; k < kBlockPixels; ++k) {
      const Lanes8 red = RedOf(low[k]) | (high[k] & kHighByte);
      const Lanes8 green = GreenOf(low[k]) | (high[k] << 8 & kHighByte);
      const Lanes8 blue = BlueOf(low[k]) | (high[k] << 16 & kHighByte);
      PutLevels(t, k, reinterpret_cast<Lanes16>(red), reinterpret_cast<Lanes16>(green),
                reinterpret_cast<Lanes16>(blue));
    }
  }

  [[gnu::always_inline]] void Shown(Work<Lanes16>& t, unsigned) const {
    Lanes8 low[kBlockPixels];
    Lanes8 high[kBlockPixels];
    words.Shown(0, low);
    words.Shown(kLanes / 2, high);
    for (unsigned k = 0; k < kBlockPixels; ++k) {
      PutShown(t, k, reinterpret_cast<Lanes16>(low[k] | high[k] << 16));
    }
  }
};

// Reads the levels of the batch's blocks from `first` on, four at a time.
struct Read4 {
  const Batch& batch;

  [[gnu::always_inline]] void Input(Work<Lanes4>& t, unsigned first) const {
    Lanes4 v[kBlockPixels];
    Transpose(batch.input, first, v);
    for (unsigned k = 0; k < kBlockPixels; ++k) {
      PutLevels(t, k, RedOf(v[k]), GreenOf(v[k]), BlueOf(v[k]));
    }
  }

  [[gnu::always_inline]] void Shown(Work<Lanes4>& t, unsigned first) const {
    Lanes4 v[kBlockPixels];
    Transpose(batch.shown, first, v);
    for (unsigned k = 0; k < kBlockPixels; ++k) {
      PutShown(t, k, v[k]);
    }
  }
};

template <class V> [[gnu::always_inline]] inline void MeasureKeep(Work<V>& t) {
  Unsigned<V> error = {};
  for (unsigned k = 0; k < kBlockPixels; ++k) {
    error += Wrapping(Distance(t.r[k], t.g[k], t.b[k], t.shownR[k], t.shownG[k], t.shownB[k]));
  }
  t.keepError = Signed<V>(error);
}

template <class V> [[gnu::always_inline]] inline void ChannelSums(Work<V>& t) {
  t.sum[0] = t.sum[1] = t.sum[2] = V{};
  for (unsigned k = 0; k < kBlockPixels; ++k) {
    t.sum[0] += t.r[k];
    t.sum[1] += t.g[k];
    t.sum[2] += t.b[k];
  }
}

// Σ|v|² over the block.
template <class V> [[gnu::always_inline]] inline Unsigned<V> SumOfNorms(const Work<V>& t) {
  Unsigned<V> sum = {};
  for (unsigned k = 0; k < kBlockPixels; ++k) {
    sum += Wrapping(t.norms[k]);
  }
  return sum;
}

// The mean colour. A red level of 1 would read as a skip code, so it becomes 0 or 2, whichever
// leaves less error: 0 unless the levels sum to more than 16 (Σv² ≤ Σ(v − 2)² when 4Σv ≤ 64).
template <class V> [[gnu::always_inline]] inline void MeasureFill(Work<V>& t) {
  V red = MeanOf16Lanes(t.sum[0]);
  const V green = MeanOf16Lanes(t.sum[1]);
  const V blue = MeanOf16Lanes(t.sum[2]);
  const V zero = {};
  const V two = zero + 2;
  red = Select(red != 1, red, Select(t.sum[0] <= 16, zero, two));
  t.fill = Rgb555Lanes(red, green, blue);
  // Σ|v − m|² = Σ|v|² − Σ_c m_c (2 s_c − n m_c), s the sums and n the count.
  const V mean[3] = {red, green, blue};
  Unsigned<V> error = SumOfNorms(t);
  for (unsigned c = 0; c < 3; ++c) {
    error -= Wrapping(mean[c] * (2 * t.sum[c] - static_cast<Element<V>>(kBlockPixels) * mean[c]));
  }
  t.fillError = Signed<V>(error);
}

// Whether each block has at most two colours, and which.
template <class V> [[gnu::always_inline]] inline void MeasureExactTwo(Work<V>& t) {
  const V(&words)[kBlockPixels] = t.words;
  V second = words[0];
  for (unsigned k = 1; k < kBlockPixels; ++k) {
    second = Select(words[k] != words[0], words[k], second);
  }
  V exact = V{} + 1;
  V flags = {};
  for (unsigned k = 0; k < kBlockPixels; ++k) {
    const V first = words[k] == words[0];
    exact &= Ones(first | (words[k] == second));
    flags |= Ones(first) << k;
  }
  t.exact = exact;
  t.exactFlags = flags;
  t.exactColours[0] = words[0];
  t.exactColours[1] = second;
}

// Which pixels are no farther from colour a than from colour b: their flags, count and sums. A
// pixel v is when |a|² − |b|² ≤ 2 v·(a − b), which is |v − a|² ≤ |v − b|² without the squares of
// v.
template <class V>
[[gnu::always_inline]] inline V NearerA(const Work<V>& t, const V (&a)[3], const V (&b)[3],
                                        V& count, V (&sum)[3]) {
  const V ab[3] = {2 * (a[0] - b[0]), 2 * (a[1] - b[1]), 2 * (a[2] - b[2])};
  const V bound = a[0] * a[0] + a[1] * a[1] + a[2] * a[2] - b[0] * b[0] - b[1] * b[1] - b[2] * b[2];
  V flags = {};
  for (unsigned k = 0; k < kBlockPixels; ++k) {
    const V toA = bound <= t.r[k] * ab[0] + t.g[k] * ab[1] + t.b[k] * ab[2];
    count -= toA;
    sum[0] += toA & t.r[k];
    sum[1] += toA & t.g[k];
    sum[2] += toA & t.b[k];
    flags |= Ones(toA) << k;
  }
  return flags;
}

// Two colours for the whole block by two-means, seeded with the extremes of its widest channel:
// the last pixel at its highest level and the first at its lowest.
template <class V> [[gnu::always_inline]] inline void MeasureTwo(Work<V>& t) {
  const V(&sum)[3] = t.sum;
  const V* channels[3] = {t.r, t.g, t.b};
  V low[3];
  V high[3];
  for (unsigned c = 0; c < 3; ++c) {
    low[c] = high[c] = channels[c][0];
    for (unsigned k = 1; k < kBlockPixels; ++k) {
      low[c] = Min(low[c], channels[c][k]);
      high[c] = Max(high[c], channels[c][k]);
    }
  }
  // The widest channel's extremes; of equally wide ones, the first.
  const V red = high[0] - low[0];
  const V green = high[1] - low[1];
  const V blue = high[2] - low[2];
  const V isBlue = blue > Max(red, green);
  const V isGreen = ~isBlue & (green > red);
  const auto widest = [&](const V& r, const V& g, const V& b) {
    return Select(isBlue, b, Select(isGreen, g, r));
  };
  const V wideLow = widest(low[0], low[1], low[2]);
  const V wideHigh = widest(high[0], high[1], high[2]);
  // The seeds' words, split into levels after.
  V wide[kBlockPixels];
  for (unsigned k = 0; k < kBlockPixels; ++k) {
    wide[k] = widest(t.r[k], t.g[k], t.b[k]);
  }
  V aWord = {};
  V bWord = {};
  for (unsigned k = 0; k < kBlockPixels; ++k) {
    aWord = Select(wide[k] == wideHigh, t.words[k], aWord);
    const unsigned down = kBlockPixels - 1 - k;
    bWord = Select(wide[down] == wideLow, t.words[down], bWord);
  }
  V a[3] = {aWord >> kRedShift, aWord >> kGreenShift & kChannelMask, aWord & kChannelMask};
  V b[3] = {bWord >> kRedShift, bWord >> kGreenShift & kChannelMask, bWord & kChannelMask};

  // One refinement: each pixel to the nearer seed, and the seeds moved to their pixels' means
  // unless one seed took them all.
  V countA = {};
  V sumA[3] = {};
  NearerA(t, a, b, countA, sumA);
  const V split = (countA > 0) & (countA < static_cast<Element<V>>(kBlockPixels));
  // Counts of 1 where nothing is divided, for a defined quotient.
  const V one = V{} + 1;
  const V inA = Select(split, countA, one);
  const V inB = Select(split, static_cast<Element<V>>(kBlockPixels) - countA, one);
  for (unsigned c = 0; c < 3; ++c) {
    a[c] = Select(split, MeanOfAnyLanes(split & sumA[c], inA), a[c]);
    b[c] = Select(split, MeanOfAnyLanes(split & (sum[c] - sumA[c]), inB), b[c]);
  }

  countA = V{};
  V nearA[3] = {};
  t.twoFlags = NearerA(t, a, b, countA, nearA);
  // Σ|v − m|² over a set = Σ|v|² − Σ_c m_c (2 s_c − n m_c), s the set's sums and n its size.
  using U = Unsigned<V>;
  U error = SumOfNorms(t);
  const V countB = static_cast<Element<V>>(kBlockPixels) - countA;
  for (unsigned c = 0; c < 3; ++c) {
    error -= Wrapping(a[c] * (2 * nearA[c] - countA * a[c]));
    error -= Wrapping(b[c] * (2 * (sum[c] - nearA[c]) - countB * b[c]));
  }
  t.twoError = Signed<V>(error);
  t.twoColours[0] = Rgb555Lanes(a[0], a[1], a[2]);
  t.twoColours[1] = Rgb555Lanes(b[0], b[1], b[2]);
}

// Two colours per quadrant: of the seven ways to split four pixels in two, the one that leaves
// the least squared error around the two means. Six times that error is 6 Σv² − 6 Σ s²/n over
// the split's two sets (s a set's sum, n its size), without fractions; the squares of the sums of
// single pixels, of pairs and of triples are taken once for all seven.
template <class V> [[gnu::always_inline]] inline void MeasureEight(Work<V>& t) {
  // Splits named by the set holding pixel 0 (bit i: quadrant pixel i), the other set non-empty.
  static constexpr unsigned kSplits = 7;
  static constexpr unsigned kSplitSets[kSplits]{1, 3, 5, 7, 9, 11, 13};
  static constexpr unsigned kOffsets[4] = {0, 1, kBlockSide, kBlockSide + 1};
  using U = Unsigned<V>;
  V flags = {};
  U error = {};
  for (unsigned q = 0; q < kQuadrants; ++q) {
    const unsigned at[4] = {
        kQuadrantFirstPixel[q] + kOffsets[0], kQuadrantFirstPixel[q] + kOffsets[1],
        kQuadrantFirstPixel[q] + kOffsets[2], kQuadrantFirstPixel[q] + kOffsets[3]};
    const V* channels[3] = {t.r, t.g, t.b};
    V v[3][4];
    V total[3];
    for (unsigned c = 0; c < 3; ++c) {
      for (unsigned i = 0; i < 4; ++i) {
        v[c][i] = channels[c][at[i]];
      }
      total[c] = v[c][0] + v[c][1] + v[c][2] + v[c][3];
    }
    // Over the channels: squares of single pixels, of the other three, and of pairs {0, i} and
    // the pair left beside them.
    U single[4];
    U triple[4] = {};
    U pair[4] = {};
    U otherPair[4] = {};
    for (unsigned i = 0; i < 4; ++i) {
      single[i] = Wrapping(t.norms[at[i]]);
    }
    for (unsigned c = 0; c < 3; ++c) {
      for (unsigned i = 0; i < 4; ++i) {
        const U rest = Wrapping(total[c] - v[c][i]);
        triple[i] += rest * rest;
      }
      for (unsigned i = 1; i < 4; ++i) {
        const U sum = Wrapping(v[c][0] + v[c][i]);
        const U rest = Wrapping(total[c] - v[c][0] - v[c][i]);
        pair[i] += sum * sum;
        otherPair[i] += rest * rest;
      }
    }
    const U all = 6 * (single[0] + single[1] + single[2] + single[3]);
    // In the order of kSplitSets.
    const U costs[kSplits] = {
        all - 6 * single[0] - 2 * triple[0], all - 3 * (pair[1] + otherPair[1]),
        all - 3 * (pair[2] + otherPair[2]),  all - 6 * single[3] - 2 * triple[3],
        all - 3 * (pair[3] + otherPair[3]),  all - 6 * single[2] - 2 * triple[2],
        all - 6 * single[1] - 2 * triple[1]};
    V bestCost = Signed<V>(costs[0]);
    V bestSet = All<V>(kSplitSets[0]);
    for (unsigned m = 1; m < kSplits; ++m) {
      // Of equal costs, the first split's.
      const V cost = Signed<V>(costs[m]);
      const V better = cost < bestCost;
      bestCost = Select(better, cost, bestCost);
      bestSet = Select(better, All<V>(kSplitSets[m]), bestSet);
    }
    V inFirst[4];
    V bestSize = V{} + 1;
    inFirst[0] = V{} - 1;
    for (unsigned i = 1; i < 4; ++i) {
      inFirst[i] = (bestSet >> i & 1) != 0;
      bestSize -= inFirst[i];
    }
    V first[3];
    V second[3];
    const V secondSize = 4 - bestSize;
    const V firstFactor = FewFactor(bestSize);
    const V secondFactor = FewFactor(secondSize);
    // The error around the means as for two colours: Σ|v|² − Σ_c m_c (2 s_c − n m_c) per set.
    error += single[0] + single[1] + single[2] + single[3];
    for (unsigned c = 0; c < 3; ++c) {
      const V sum =
          v[c][0] + (inFirst[1] & v[c][1]) + (inFirst[2] & v[c][2]) + (inFirst[3] & v[c][3]);
      const V rest = total[c] - sum;
      first[c] = MeanOfFewLanes(sum, bestSize, firstFactor);
      second[c] = MeanOfFewLanes(rest, secondSize, secondFactor);
      error -= Wrapping(first[c] * (2 * sum - bestSize * first[c]));
      error -= Wrapping(second[c] * (2 * rest - secondSize * second[c]));
    }
    for (unsigned i = 0; i < 4; ++i) {
      flags |= Ones(inFirst[i]) << at[i];
    }
    t.eightColours[2 * q] = Rgb555Lanes(first[0], first[1], first[2]);
    t.eightColours[2 * q + 1] = Rgb555Lanes(second[0], second[1], second[2]);
  }
  t.eightFlags = flags;
  t.eightError = Signed<V>(error);
}

// Puts a vector's lanes into the batch's lanes from `first` on.
template <class V>
[[gnu::always_inline]] inline void Store(Lane* lanes, unsigned first, const V& v) {
  if constexpr (std::is_same_v<V, Lanes16>) {
    // Every measure is at least 0: the sums past 2^15 are unsigned. The blocks' lanes are paired
    // as Read16 reads them.
    using Words = Like<Lanes8>::Words;
    const Words pairs = reinterpret_cast<Words>(v);
    const Words low = pairs & 0xFFFF;
    const Words high = pairs >> 16;
    std::memcpy(lanes + first, &low, sizeof low);
    std::memcpy(lanes + first + kWidth<Lanes8>, &high, sizeof high);
  } else {
    std::memcpy(lanes + first, &v, sizeof v);
  }
}

template <class V>
[[gnu::always_inline]] inline void StoreFirst(Batch& batch, unsigned first, const Work<V>& t,
                                              bool key) {
  if (!key) {
    Store(batch.keepError, first, t.keepError);
  }
  Store(batch.fill, first, t.fill);
  Store(batch.fillError, first, t.fillError);
  Store(batch.exact, first, t.exact);
  Store(batch.exactColours[0], first, t.exactColours[0]);
  Store(batch.exactColours[1], first, t.exactColours[1]);
  Store(batch.exactFlags, first, t.exactFlags);
}

template <class V>
[[gnu::always_inline]] inline void StoreSecond(Batch& batch, unsigned first, const Work<V>& t) {
  Store(batch.twoColours[0], first, t.twoColours[0]);
  Store(batch.twoColours[1], first, t.twoColours[1]);
  Store(batch.twoFlags, first, t.twoFlags);
  Store(batch.twoError, first, t.twoError);
  for (unsigned i = 0; i < 2 * kQuadrants; ++i) {
    Store(batch.eightColours[i], first, t.eightColours[i]);
  }
  Store(batch.eightFlags, first, t.eightFlags);
  Store(batch.eightError, first, t.eightError);
}

template <class V> [[gnu::always_inline]] inline void MeasureCheap(Work<V>& t, bool key) {
  if (!key) {
    MeasureKeep(t);
  }
  MeasureFill(t);
  MeasureExactTwo(t);
}

// The measures come in two steps, so that the blocks whose fill (or the previous picture) costs
// less than any two-colour code could are done after the first. Where most blocks need the
// second step, both are taken at once: the levels are read once, and each block's measures are
// its own whichever others share its vector.
template <class V, class Read>
[[gnu::always_inline]] inline void MeasureFirst(Batch& batch, const Read& read, bool key) {
  for (unsigned first = 0; first < kLanes; first += kWidth<V>) {
    Work<V> t;
    read.Input(t, first);
    ChannelSums(t);
    if (!key) {
      read.Shown(t, first);
    }
    MeasureCheap(t, key);
    StoreFirst(batch, first, t, key);
  }
}

template <class V, class Read>
[[gnu::always_inline]] inline void MeasureSecond(Batch& batch, const Read& read) {
  for (unsigned first = 0; first < kLanes; first += kWidth<V>) {
    Work<V> t;
    read.Input(t, first);
    ChannelSums(t);
    MeasureTwo(t);
    MeasureEight(t);
    StoreSecond(batch, first, t);
  }
}

template <class V, class Read>
[[gnu::always_inline]] inline void MeasureBoth(Batch& batch, const Read& read, bool key) {
  for (unsigned first = 0; first < kLanes; first += kWidth<V>) {
    Work<V> t;
    read.Input(t, first);
    ChannelSums(t);
    if (!key) {
      read.Shown(t, first);
    }
    MeasureCheap(t, key);
    StoreFirst(batch, first, t, key);
    MeasureTwo(t);
    MeasureEight(t);
    StoreSecond(batch, first, t);
  }
}

// The measures in two builds: for the processors that x86-64 promises, and with AVX2 for those
// that have it, chosen when the coder is made. Both give the same numbers. The AVX2 build also
// reads spans of blocks straight from the picture; the other has no span measures.
struct Measures {
  void (*first)(Batch&, bool);
  void (*second)(Batch&);
  void (*both)(Batch&, bool);
  void (*firstOfSpan)(Batch&, const Span&, bool);
  void (*bothOfSpan)(Batch&, const Span&, bool);
};

void MeasureFirstPlain(Batch& t, bool key) {
  MeasureFirst<Lanes4>(t, Read4{t}, key);
}
void MeasureSecondPlain(Batch& t) {
  MeasureSecond<Lanes4>(t, Read4{t});
}
void MeasureBothPlain(Batch& t, bool key) {
  MeasureBoth<Lanes4>(t, Read4{t}, key);
}

constexpr Measures kPlainMeasures{MeasureFirstPlain, MeasureSecondPlain, MeasureBothPlain, nullptr,
                                  nullptr};

#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("avx2"))) void MeasureFirstAvx2(Batch& t, bool key) {
  MeasureFirst<Lanes16>(t, Read16<BatchWords>{{t}}, key);
}
__attribute__((target("avx2"))) void MeasureSecondAvx2(Batch& t) {
  MeasureSecond<Lanes16>(t, Read16<BatchWords>{{t}});
}
__attribute__((target("avx2"))) void MeasureBothAvx2(Batch& t, bool key) {
  MeasureBoth<Lanes16>(t, Read16<BatchWords>{{t}}, key);
}
__attribute__((target("avx2"))) void MeasureFirstOfSpanAvx2(Batch& t, const Span& span, bool key) {
  MeasureFirst<Lanes16>(t, Read16<SpanWords>{{span}}, key);
}
__attribute__((target("avx2"))) void MeasureBothOfSpanAvx2(Batch& t, const Span& span, bool key) {
  MeasureBoth<Lanes16>(t, Read16<SpanWords>{{span}}, key);
}

Measures PickMeasures(bool plain) {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2 && !plain) {
    return {MeasureFirstAvx2, MeasureSecondAvx2, MeasureBothAvx2, MeasureFirstOfSpanAvx2,
            MeasureBothOfSpanAvx2};
  }
  return kPlainMeasures;
}
#else
Measures PickMeasures(bool) {
  return kPlainMeasures;
}
#endif

// Codes blocks of the 16-bit variant from input pixels of kInputBytes bytes: 2 (RGB555 words),
// 3 (B, G, R) or 4 (B, G, R, X), a block row's blocks kLanes at a time.
template <unsigned kInputBytes> class Coder16 {
public:
  using Pixel = std::uint16_t;
  static constexpr std::size_t kMaxCodeBytes = kEightColourBytes16;
  static constexpr std::size_t kInputPixelBytes = kInputBytes;

  Coder16(std::uint32_t lambda, bool plain)
      : lambda_(lambda), measures_(PickMeasures(plain)), batch_(std::make_unique<Batch>()) {}

  Coder16(const Coder16& other)
      : lambda_(other.lambda_), measures_(other.measures_), batch_(std::make_unique<Batch>()) {}
  Coder16& operator=(const Coder16&) = delete;

  // Codes the blocks at `columns` (block columns) of the block row whose input rows, bottom row
  // first, are `rows` (`width` pixels wide; a block that the picture ends inside repeats its last
  // column) and whose picture the decoder shows at `shown`, rows `stride` pixels apart, painting
  // it there. Block column c's code goes to codes + c * kMaxCodeBytes and its length to
  // codeBytes[c], 0 when keeping what is shown is best.
  void CodeBlocks(const std::uint8_t* const rows[kBlockSide], std::uint32_t width,
                  std::span<const std::uint32_t> columns, Pixel* shown, std::size_t stride,
                  bool key, std::uint8_t* codes, std::uint8_t* codeBytes) {
    Batch& t = *batch_;
    const auto code = [&](std::uint32_t column, Choice::Code choice, const Block& block) {
      const std::size_t x = static_cast<std::size_t>(column) * kBlockSide;
      codeBytes[column] = static_cast<std::uint8_t>(
          Write(choice, block, shown + x, stride, codes + column * kMaxCodeBytes));
    };
    if (open_.size() < columns.size()) {
      open_.resize(columns.size());
    }
    std::size_t open = 0;
    for (std::size_t first = 0; first < columns.size(); first += kLanes) {
      const std::size_t count = std::min<std::size_t>(kLanes, columns.size() - first);
      // Guessed from the group before, which most often looks like this one.
      const bool both = bothSteps_;
      Span span;
      if (InSpan(columns.subspan(first, count), width, rows, shown, stride, span)) {
        (both ? measures_.bothOfSpan : measures_.firstOfSpan)(t, span, key);
      } else {
        Load(rows, width, columns.subspan(first, count), shown, stride, key);
        (both ? measures_.both : measures_.first)(t, key);
      }
      std::size_t opened = 0;
      for (unsigned l = 0; l < count; ++l) {
        Block block;
        block.lane = l;
        Choice best;
        if (!key) {
          best.cost = static_cast<std::uint32_t>(t.keepError[l]) * kCostScale;
        }
        block.fill = static_cast<Pixel>(t.fill[l]);
        Consider(best, Choice::Code::kFill, t.fillError[l], kFillBytes);
        // Two exact colours beat any eight; two others may not. They cost less than what they
        // are tried against.
        block.exact = best.cost > lambda_ * kTwoColourBytes16 && t.exact[l] != 0;
        best.code = block.exact ? Choice::Code::kTwo : best.code;
        best.cost = block.exact ? lambda_ * kTwoColourBytes16 : best.cost;
        if (best.cost <= lambda_ * kTwoColourBytes16) {
          code(columns[first + l], best.code, block);
        } else if (both) {
          ++opened;
          ConsiderMany(best, l);
          code(columns[first + l], best.code, block);
        } else {
          ++opened;
          open_[open++] = {columns[first + l], best, block.fill};
        }
      }
      bothSteps_ = 2 * opened > count;
    }
    for (std::size_t first = 0; first < open; first += kLanes) {
      const std::size_t count = std::min<std::size_t>(kLanes, open - first);
      std::array<std::uint32_t, kLanes> openColumns;
      for (std::size_t i = 0; i < count; ++i) {
        openColumns[i] = open_[first + i].column;
      }
      Load(rows, width, std::span<const std::uint32_t>(openColumns.data(), count), shown, stride,
           true);
      measures_.second(t);
      for (unsigned l = 0; l < count; ++l) {
        Open& o = open_[first + l];
        Block block;
        block.fill = o.fill;
        block.lane = l;
        ConsiderMany(o.best, l);
        code(o.column, o.best.code, block);
      }
    }
  }

private:
  // Where the colours and flags of each code for a block are: its fill, and the batch's lane
  // with the rest, the two colours being its exact ones or those of two-means.
  struct Block {
    Pixel fill = 0;
    unsigned lane = 0;
    bool exact = false;
  };

  // A block left for two or eight colours: the best of the codes it has been weighed for, and
  // its fill.
  struct Open {
    std::uint32_t column;
    Choice best;
    Pixel fill;
  };

  // Whether the blocks at `columns` make a span that the measures can read from the rows, and
  // the span if so: kLanes blocks side by side, the last followed by two more pixels of the
  // picture (which a span reads four bytes beyond), where the measures read spans.
  bool InSpan(std::span<const std::uint32_t> columns, std::uint32_t width,
              const std::uint8_t* const rows[kBlockSide], const Pixel* shown, std::size_t stride,
              Span& span) const {
    static constexpr std::uint32_t kSpanPixels = kLanes * kBlockSide + 2;
    if (kInputBytes == 2 || measures_.bothOfSpan == nullptr || columns.size() != kLanes ||
        columns.back() - columns.front() != kLanes - 1 ||
        columns.front() * kBlockSide + kSpanPixels > width) {
      return false;
    }
    const std::size_t x = static_cast<std::size_t>(columns.front()) * kBlockSide;
    for (unsigned r = 0; r < kBlockSide; ++r) {
      span.input[r] = rows[r] + x * kInputBytes;
    }
    span.pixelBytes = kInputBytes;
    span.shown = shown + x;
    span.stride = stride;
    return true;
  }

  // Reads the blocks at `columns` into the batch's first lanes, and the last of them into the
  // lanes after, which are measured but not read. With `key` false, also what is shown there.
  void Load(const std::uint8_t* const rows[kBlockSide], std::uint32_t width,
            std::span<const std::uint32_t> columns, const Pixel* shown, std::size_t stride,
            bool key) {
    for (unsigned l = 0; l < kLanes; ++l) {
      const std::uint32_t x = columns[std::min<std::size_t>(l, columns.size() - 1)] * kBlockSide;
      LoadBlock(rows, x, std::min(kBlockSide, width - x), l);
      if (!key) {
        LoadShown(shown + x, stride, l);
      }
    }
  }

  // Reads the block whose left column is x into lane l, as 0xRRGGBB words. Only `columns`
  // columns lie inside the picture; the block repeats the last of them.
  void LoadBlock(const std::uint8_t* const rows[kBlockSide], std::uint32_t x, unsigned columns,
                 unsigned l) {
    std::uint32_t* words = batch_->input[l];
    for (unsigned r = 0; r < kBlockSide; ++r) {
      const std::uint8_t* row = rows[r] + static_cast<std::size_t>(x) * kInputBytes;
      std::uint32_t* out = words + r * kBlockSide;
      if (kInputBytes == 4 && columns == kBlockSide) {
        std::memcpy(out, row, kBlockSide * kInputBytes); // the fourth byte is left out later
      } else if (kInputBytes == 3 && columns == kBlockSide) {
        // Four pixels in three words: B0G0R0B1 G1R1B2G2 R2B3G3R3.
        std::uint32_t w[3];
        std::memcpy(w, row, sizeof w);
        out[0] = w[0];
        out[1] = w[0] >> 24 | w[1] << 8;
        out[2] = w[1] >> 16 | w[2] << 16;
        out[3] = w[2] >> 8;
      } else {
        for (unsigned c = 0; c < kBlockSide; ++c) {
          const std::uint8_t* p = row + std::min(c, columns - 1) * kInputBytes;
          if constexpr (kInputBytes == 2) {
            // Widened as decoders do; the nearest five-bit level of that is the level itself.
            const unsigned word = p[0] | p[1] << 8;
            const auto widen = [](unsigned v) { return v << kExpandShift | v >> kExpandLowShift; };
            out[c] = widen(word >> kRedShift & kChannelMask) << 16 |
                     widen(word >> kGreenShift & kChannelMask) << 8 | widen(word & kChannelMask);
          } else {
            out[c] = static_cast<std::uint32_t>(p[kRed8] << 16 | p[kGreen8] << 8 | p[kBlue8]);
          }
        }
      }
    }
  }

  // Reads what is shown at the block into lane l, a row's four words widened at once.
  void LoadShown(const Pixel* shown, std::size_t stride, unsigned l) {
    using Row = Pixel __attribute__((vector_size(kBlockSide * sizeof(Pixel))));
    using Words = std::uint32_t __attribute__((vector_size(kBlockSide * sizeof(std::uint32_t))));
    std::uint32_t* words = batch_->shown[l];
    for (unsigned r = 0; r < kBlockSide; ++r) {
      Row row;
      std::memcpy(&row, shown + r * stride, sizeof row);
      const Words wide = __builtin_convertvector(row, Words);
      std::memcpy(words + r * kBlockSide, &wide, sizeof wide);
    }
  }

  // Without branches: which code wins depends on the picture, and a wrong guess costs more
  // than the comparison.
  void Consider(Choice& best, Choice::Code code, Lane error, std::size_t bytes) const {
    const std::uint32_t cost = static_cast<std::uint32_t>(error) * kCostScale +
                               lambda_ * static_cast<std::uint32_t>(bytes);
    const bool better = cost < best.cost;
    best.code = better ? code : best.code;
    best.cost = better ? cost : best.cost;
  }

  // Weighs the two- and eight-colour codes of the batch's lane l.
  void ConsiderMany(Choice& best, unsigned l) const {
    const Batch& t = *batch_;
    // With lambda 0 only the error counts, and eight colours never leave more than two do: two
    // colours that are not exact are not worth a look.
    if (lambda_ > 0) {
      Consider(best, Choice::Code::kTwo, t.twoError[l], kTwoColourBytes16);
    }
    Consider(best, Choice::Code::kEight, t.eightError[l], kEightColourBytes16);
  }

  // Writes the block's code into `out` and paints it into `shown`. Returns 0 when keeping
  // `shown` is best.
  std::size_t Write(Choice::Code code, const Block& block, Pixel* shown, std::size_t stride,
                    std::uint8_t* out) const {
    const Batch& t = *batch_;
    const unsigned l = block.lane;
    std::uint8_t* const start = out;
    switch (code) {
    case Choice::Code::kKeep:
      return 0;
    case Choice::Code::kFill:
      PutWord(out, static_cast<std::uint16_t>(block.fill | kColourMarker));
      Paint(
          shown, stride, 0, [&](unsigned) { return Splat(block.fill); },
          [&](unsigned) { return Splat(block.fill); });
      break;
    case Choice::Code::kTwo: {
      // Flag bit 15 must be clear: swapping the colours inverts every flag.
      std::uint16_t flags =
          static_cast<std::uint16_t>(block.exact ? t.exactFlags[l] : t.twoFlags[l]);
      Pixel a = static_cast<Pixel>(block.exact ? t.exactColours[0][l] : t.twoColours[0][l]);
      Pixel b = static_cast<Pixel>(block.exact ? t.exactColours[1][l] : t.twoColours[1][l]);
      if ((flags & kTopRightFlag) != 0) {
        flags ^= kAllFlags;
        std::swap(a, b);
      }
      PutWord(out, flags);
      PutWord(out, a);
      PutWord(out, b);
      Paint(
          shown, stride, flags, [&](unsigned) { return Splat(a); },
          [&](unsigned) { return Splat(b); });
      break;
    }
    case Choice::Code::kEight: {
      // Flag bit 15 must be clear here too; bit 15 of the first colour marks the code.
      std::uint16_t flags = static_cast<std::uint16_t>(t.eightFlags[l]);
      std::array<Pixel, 2 * kQuadrants> colours;
      for (unsigned i = 0; i < colours.size(); ++i) {
        colours[i] = static_cast<Pixel>(t.eightColours[i][l]);
      }
      if ((flags & kTopRightFlag) != 0) {
        flags ^= kQuadrantFlags[3];
        std::swap(colours[6], colours[7]);
      }
      PutWord(out, flags);
      PutWord(out, static_cast<std::uint16_t>(colours[0] | kColourMarker));
      for (unsigned i = 1; i < colours.size(); ++i) {
        PutWord(out, colours[i]);
      }
      // Row r's left pixels take the colours of pair r / 2 * 2, its right ones those of the next.
      Paint(
          shown, stride, flags,
          [&](unsigned r) {
            const Pixel* pairs = colours.data() + r / 2 * 4;
            return Row{pairs[0], pairs[0], pairs[2], pairs[2]};
          },
          [&](unsigned r) {
            const Pixel* pairs = colours.data() + r / 2 * 4;
            return Row{pairs[1], pairs[1], pairs[3], pairs[3]};
          });
      break;
    }
    }
    return static_cast<std::size_t>(out - start);
  }

  // A row of the block's shown pixels, painted at once.
  using Row = Pixel __attribute__((vector_size(kBlockSide * sizeof(Pixel))));

  static Row Splat(Pixel colour) { return Row{colour, colour, colour, colour}; }

  // Paints row r's pixel c with set(r)[c] where flag bit r * 4 + c is set, else with clear(r)[c].
  template <class Set, class Clear>
  static void Paint(Pixel* shown, std::size_t stride, std::uint16_t flags, Set set, Clear clear) {
    static constexpr Row kBits = {1, 2, 4, 8};
    for (unsigned r = 0; r < kBlockSide; ++r) {
      const Row bits = Splat(static_cast<Pixel>(flags >> (r * kBlockSide)));
      const Row isSet = (bits & kBits) != 0;
      const Row row = (isSet & set(r)) | (~isSet & clear(r));
      std::memcpy(shown + r * stride, &row, sizeof row);
    }
  }

  std::uint32_t lambda_;
  Measures measures_;
  std::unique_ptr<Batch> batch_; // large: on the heap, one per thread's coder
  std::vector<Open> open_;
  bool bothSteps_ = false; // whether the next group is measured in one step
};

} // namespace

std::unique_ptr<Encoder> MakeEncoder16(const dib::Layout& layout, std::uint32_t lambda,
                                       VideoFormat output, const EncoderOptions& options) {
  switch (layout.bits / dib::kBitsPerByte) {
  case 2:
    return std::make_unique<Video1Encoder<Coder16<2>>>(layout, Coder16<2>(lambda, options.plain),
                                                       std::move(output), options);
  case 3:
    return std::make_unique<Video1Encoder<Coder16<3>>>(layout, Coder16<3>(lambda, options.plain),
                                                       std::move(output), options);
  default:
    return std::make_unique<Video1Encoder<Coder16<4>>>(layout, Coder16<4>(lambda, options.plain),
                                                       std::move(output), options);
  }
}

} // namespace avifile::codecs::video1::encoder
