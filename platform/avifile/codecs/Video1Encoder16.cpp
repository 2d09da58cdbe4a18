// The Video 1 encoder's 16-bit variant: the coder of RGB555 blocks from 16-, 24- or 32-bit input.
#include "avifile/codecs/Video1EncoderDriver.h"
#include "avifile/codecs/Video1EncoderInternal.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <utility>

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
constexpr unsigned kMeansRefinements = 1;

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

// Rounded means of up to 16 five-bit levels, looked up as [count][sum]: divisions would cost
// more than the rest of a block's arithmetic.
constexpr unsigned kMaxLevelSum = kBlockPixels * (kLevels5 - 1);
using MeanTable = std::array<std::array<std::uint8_t, kMaxLevelSum + 1>, kBlockPixels + 1>;

constexpr MeanTable MakeMeanTable() {
  MeanTable table{};
  for (unsigned count = 1; count <= kBlockPixels; ++count) {
    for (unsigned sum = 0; sum <= kMaxLevelSum; ++sum) {
      table[count][sum] =
          static_cast<std::uint8_t>(std::min((sum + count / 2) / count, kLevels5 - 1));
    }
  }
  return table;
}

constexpr MeanTable kMeans = MakeMeanTable();

unsigned Red(std::uint16_t c) {
  return c >> kRedShift & kChannelMask;
}
unsigned Green(std::uint16_t c) {
  return c >> kGreenShift & kChannelMask;
}
unsigned Blue(std::uint16_t c) {
  return c & kChannelMask;
}

std::uint16_t Rgb555(unsigned r, unsigned g, unsigned b) {
  return static_cast<std::uint16_t>(r << kRedShift | g << kGreenShift | b);
}

unsigned RoundedMean(unsigned sum, unsigned count) {
  return kMeans[count][sum];
}

// Codes blocks of the 16-bit variant from input pixels of kInputBytes bytes: 2 (RGB555 words),
// 3 (B, G, R) or 4 (B, G, R, X). The block is held as one array per channel so that the loops
// over its 16 pixels vectorise.
template <unsigned kInputBytes> class Coder16 {
public:
  using Pixel = std::uint16_t;
  static constexpr std::size_t kMaxCodeBytes = kEightColourBytes16;
  static constexpr std::size_t kInputPixelBytes = kInputBytes;

  explicit Coder16(std::uint32_t lambda) : lambda_(lambda) {}

  // Reads the block whose left column is x from four input rows, bottom row first. Only
  // `columns` columns lie inside the picture; the block repeats the last of them.
  void Load(const std::uint8_t* const rows[kBlockSide], std::uint32_t x, unsigned columns) {
    if constexpr (kInputBytes == 2) {
      for (unsigned r = 0; r < kBlockSide; ++r) {
        const std::uint8_t* row = rows[r] + static_cast<std::size_t>(x) * kInputBytes;
        for (unsigned c = 0; c < kBlockSide; ++c) {
          const std::uint8_t* p = row + std::min(c, columns - 1) * kInputBytes;
          px_[r * kBlockSide + c] = static_cast<Pixel>((p[0] | p[1] << 8) & kRgb555Mask);
        }
      }
      SplitChannels();
    } else {
      // The bytes of each channel side by side, then all 16 levels of a channel at once.
      alignas(16) std::array<std::uint16_t, kBlockPixels> bytes[3];
      for (unsigned r = 0; r < kBlockSide; ++r) {
        const std::uint8_t* row = rows[r] + static_cast<std::size_t>(x) * kInputBytes;
        for (unsigned c = 0; c < kBlockSide; ++c) {
          const std::uint8_t* p = row + std::min(c, columns - 1) * kInputBytes;
          bytes[0][r * kBlockSide + c] = p[kRed8];
          bytes[1][r * kBlockSide + c] = p[kGreen8];
          bytes[2][r * kBlockSide + c] = p[kBlue8];
        }
      }
      for (unsigned k = 0; k < kBlockPixels; ++k) {
        r_[k] = static_cast<std::int16_t>(To5(bytes[0][k]));
        g_[k] = static_cast<std::int16_t>(To5(bytes[1][k]));
        b_[k] = static_cast<std::int16_t>(To5(bytes[2][k]));
        px_[k] = static_cast<Pixel>(r_[k] << kRedShift | g_[k] << kGreenShift | b_[k]);
      }
    }
  }

  // Codes the loaded block into `out` and paints it into `shown`, the decoder's picture at the
  // block (rows `stride` pixels apart). Returns 0 when keeping `shown` is best.
  std::size_t Code(Pixel* shown, std::size_t stride, bool key, std::uint8_t* out) {
    Choice best;
    if (!key) {
      const std::uint32_t error = KeepError(shown, stride);
      if (error == 0) {
        return 0;
      }
      best.cost = error * kCostScale;
    }

    MeasureFill();
    Consider(best, Choice::Code::kFill, fillError_, kFillBytes);
    if (best.cost > lambda_ * kTwoColourBytes16) {
      // With lambda 0 only the error counts, and eight colours never leave more than two do:
      // two colours are worth a look only when they are exact.
      if (MeasureExactTwo() || lambda_ > 0) {
        if (twoError_ != 0) {
          MeasureTwo();
        }
        Consider(best, Choice::Code::kTwo, twoError_, kTwoColourBytes16);
      }
      if (best.cost > lambda_ * kEightColourBytes16) {
        MeasureEight();
        Consider(best, Choice::Code::kEight, eightError_, kEightColourBytes16);
      }
    }

    std::uint8_t* const start = out;
    switch (best.code) {
    case Choice::Code::kKeep:
      return 0;
    case Choice::Code::kFill:
      PutWord(out, static_cast<std::uint16_t>(fill_ | kColourMarker));
      Paint(shown, stride, [&](unsigned) { return fill_; });
      break;
    case Choice::Code::kTwo: {
      // Flag bit 15 must be clear: swapping the colours inverts every flag.
      std::uint16_t flags = twoFlags_;
      std::uint16_t a = twoColours_[0];
      std::uint16_t b = twoColours_[1];
      if ((flags & kTopRightFlag) != 0) {
        flags ^= kAllFlags;
        std::swap(a, b);
      }
      PutWord(out, flags);
      PutWord(out, a);
      PutWord(out, b);
      Paint(shown, stride, [&](unsigned k) { return (flags >> k & 1) != 0 ? a : b; });
      break;
    }
    case Choice::Code::kEight: {
      // Flag bit 15 must be clear here too; bit 15 of the first colour marks the code.
      std::uint16_t flags = eightFlags_;
      std::array<std::uint16_t, 2 * kQuadrants> colours = eightColours_;
      if ((flags & kTopRightFlag) != 0) {
        flags ^= kQuadrantFlags[3];
        std::swap(colours[6], colours[7]);
      }
      PutWord(out, flags);
      PutWord(out, static_cast<std::uint16_t>(colours[0] | kColourMarker));
      for (unsigned i = 1; i < colours.size(); ++i) {
        PutWord(out, colours[i]);
      }
      Paint(shown, stride, [&](unsigned k) {
        const unsigned pair = (k / kBlockSide / 2) * 2 + (k % kBlockSide) / 2;
        return colours[pair * 2 + ((flags >> k & 1) ^ 1)];
      });
      break;
    }
    }
    return static_cast<std::size_t>(out - start);
  }

private:
  // Splits the loaded words into channels, a loop the compiler turns into a few vector shifts.
  void SplitChannels() {
    for (unsigned k = 0; k < kBlockPixels; ++k) {
      r_[k] = static_cast<std::int16_t>(px_[k] >> kRedShift & kChannelMask);
      g_[k] = static_cast<std::int16_t>(px_[k] >> kGreenShift & kChannelMask);
      b_[k] = static_cast<std::int16_t>(px_[k] & kChannelMask);
    }
  }

  std::uint32_t KeepError(const Pixel* shown, std::size_t stride) const {
    int error = 0;
    for (unsigned r = 0; r < kBlockSide; ++r) {
      for (unsigned c = 0; c < kBlockSide; ++c) {
        const unsigned k = r * kBlockSide + c;
        const Pixel s = shown[r * stride + c];
        error += Square(r_[k] - static_cast<int>(Red(s))) +
                 Square(g_[k] - static_cast<int>(Green(s))) +
                 Square(b_[k] - static_cast<int>(Blue(s)));
      }
    }
    return static_cast<std::uint32_t>(error);
  }

  void Consider(Choice& best, Choice::Code code, std::uint32_t error, std::size_t bytes) const {
    const std::uint32_t cost = error * kCostScale + lambda_ * static_cast<std::uint32_t>(bytes);
    if (cost < best.cost) {
      best = {code, cost};
    }
  }

  template <class ColourOf> void Paint(Pixel* shown, std::size_t stride, ColourOf colourOf) const {
    for (unsigned r = 0; r < kBlockSide; ++r) {
      for (unsigned c = 0; c < kBlockSide; ++c) {
        shown[r * stride + c] = colourOf(r * kBlockSide + c);
      }
    }
  }

  // The mean colour. A red level of 1 would read as a skip code, so it becomes 0 or 2.
  void MeasureFill() {
    int squares[3] = {};
    sum_[0] = sum_[1] = sum_[2] = 0;
    for (unsigned k = 0; k < kBlockPixels; ++k) {
      sum_[0] += r_[k];
      sum_[1] += g_[k];
      sum_[2] += b_[k];
      squares[0] += r_[k] * r_[k];
      squares[1] += g_[k] * g_[k];
      squares[2] += b_[k] * b_[k];
    }
    // Σ(v − m)² = Σv² − 2mΣv + n·m²
    const auto error = [&](unsigned i, int m) {
      return squares[i] - 2 * m * sum_[i] + static_cast<int>(kBlockPixels) * m * m;
    };
    int mean[3];
    for (unsigned i = 0; i < 3; ++i) {
      mean[i] = static_cast<int>(RoundedMean(static_cast<unsigned>(sum_[i]), kBlockPixels));
    }
    if (mean[0] == 1) {
      mean[0] = error(0, 0) <= error(0, 2) ? 0 : 2;
    }
    fill_ = Rgb555(static_cast<unsigned>(mean[0]), static_cast<unsigned>(mean[1]),
                   static_cast<unsigned>(mean[2]));
    fillError_ =
        static_cast<std::uint32_t>(error(0, mean[0]) + error(1, mean[1]) + error(2, mean[2]));
  }

  // Whether the block has at most two colours; if so they are the two-colour code, without
  // error.
  bool MeasureExactTwo() {
    const Pixel first = px_[0];
    Pixel second = first;
    for (Pixel p : px_) {
      if (p != first) {
        if (second != first && p != second) {
          twoError_ = kNoCost;
          return false;
        }
        second = p;
      }
    }
    twoColours_ = {first, second};
    twoFlags_ = 0;
    for (unsigned k = 0; k < kBlockPixels; ++k) {
      twoFlags_ |= static_cast<std::uint16_t>((px_[k] == first ? 1u : 0u) << k);
    }
    twoError_ = 0;
    return true;
  }

  // Two colours for the whole block by two-means, seeded with the extremes of its widest channel.
  void MeasureTwo() {
    const std::array<std::int16_t, kBlockPixels>* channels[3] = {&r_, &g_, &b_};
    unsigned widest = 0;
    int widestRange = -1;
    for (unsigned i = 0; i < 3; ++i) {
      const auto [low, high] = std::minmax_element(channels[i]->begin(), channels[i]->end());
      if (*high - *low > widestRange) {
        widestRange = *high - *low;
        widest = i;
      }
    }
    const auto [lowAt, highAt] =
        std::minmax_element(channels[widest]->begin(), channels[widest]->end());
    const auto low = static_cast<std::size_t>(lowAt - channels[widest]->begin());
    const auto high = static_cast<std::size_t>(highAt - channels[widest]->begin());
    int a[3] = {r_[high], g_[high], b_[high]};
    int b[3] = {r_[low], g_[low], b_[low]};

    for (unsigned pass = 0; pass < kMeansRefinements; ++pass) {
      int countA = 0;
      int sumA[3] = {};
      for (unsigned k = 0; k < kBlockPixels; ++k) {
        const int da = Square(r_[k] - a[0]) + Square(g_[k] - a[1]) + Square(b_[k] - a[2]);
        const int db = Square(r_[k] - b[0]) + Square(g_[k] - b[1]) + Square(b_[k] - b[2]);
        const int toA = da <= db ? 1 : 0;
        countA += toA;
        sumA[0] += toA * r_[k];
        sumA[1] += toA * g_[k];
        sumA[2] += toA * b_[k];
      }
      if (countA == 0 || countA == static_cast<int>(kBlockPixels)) {
        break;
      }
      const auto countB = kBlockPixels - static_cast<unsigned>(countA);
      for (unsigned i = 0; i < 3; ++i) {
        a[i] = static_cast<int>(
            RoundedMean(static_cast<unsigned>(sumA[i]), static_cast<unsigned>(countA)));
        b[i] = static_cast<int>(RoundedMean(static_cast<unsigned>(sum_[i] - sumA[i]), countB));
      }
    }

    std::uint16_t flags = 0;
    int error = 0;
    for (unsigned k = 0; k < kBlockPixels; ++k) {
      const int da = Square(r_[k] - a[0]) + Square(g_[k] - a[1]) + Square(b_[k] - a[2]);
      const int db = Square(r_[k] - b[0]) + Square(g_[k] - b[1]) + Square(b_[k] - b[2]);
      flags |= static_cast<std::uint16_t>((da <= db ? 1u : 0u) << k);
      error += std::min(da, db);
    }
    twoColours_ = {Rgb555(static_cast<unsigned>(a[0]), static_cast<unsigned>(a[1]),
                          static_cast<unsigned>(a[2])),
                   Rgb555(static_cast<unsigned>(b[0]), static_cast<unsigned>(b[1]),
                          static_cast<unsigned>(b[2]))};
    twoFlags_ = flags;
    twoError_ = static_cast<std::uint32_t>(error);
  }

  // Two colours per quadrant: of the seven ways to split four pixels in two, the one that leaves
  // the least squared error around the two means.
  void MeasureEight() {
    // Splits named by the set holding pixel 0 (bit i: quadrant pixel i), the other set non-empty.
    static constexpr unsigned kSplits = 7;
    static constexpr std::array<unsigned, kSplits> kSplitSets{1, 3, 5, 7, 9, 11, 13};
    static constexpr std::array<unsigned, kSplits> kSplitSizes{1, 2, 2, 3, 2, 3, 3};
    // 12 / n for groups of n = 1, 2, 3 pixels: compares Σ s²/n without fractions.
    static constexpr int kWeight[4] = {0, 12, 6, 4};
    static constexpr unsigned kOffsets[4] = {0, 1, kBlockSide, kBlockSide + 1};
    const std::array<std::int16_t, kBlockPixels>* channels[3] = {&r_, &g_, &b_};
    eightFlags_ = 0;
    int error = 0;
    for (unsigned q = 0; q < kQuadrants; ++q) {
      int v[3][4];
      int total[3];
      int sums[3][kSplits];
      for (unsigned c = 0; c < 3; ++c) {
        for (unsigned i = 0; i < 4; ++i) {
          v[c][i] = (*channels[c])[kQuadrantFirstPixel[q] + kOffsets[i]];
        }
        const int* p = v[c];
        total[c] = p[0] + p[1] + p[2] + p[3];
        const int s[kSplits] = {
            p[0],        p[0] + p[1],        p[0] + p[2],       p[0] + p[1] + p[2],
            p[0] + p[3], p[0] + p[1] + p[3], p[0] + p[2] + p[3]};
        std::copy(std::begin(s), std::end(s), sums[c]);
      }
      unsigned best = 0;
      int bestScore = -1;
      for (unsigned m = 0; m < kSplits; ++m) {
        const int w1 = kWeight[kSplitSizes[m]];
        const int w2 = kWeight[4 - kSplitSizes[m]];
        int score = 0;
        for (unsigned c = 0; c < 3; ++c) {
          score += Square(sums[c][m]) * w1 + Square(total[c] - sums[c][m]) * w2;
        }
        if (score > bestScore) {
          bestScore = score;
          best = m;
        }
      }
      const unsigned n = kSplitSizes[best];
      int first[3];
      int second[3];
      for (unsigned c = 0; c < 3; ++c) {
        first[c] = static_cast<int>(RoundedMean(static_cast<unsigned>(sums[c][best]), n));
        second[c] =
            static_cast<int>(RoundedMean(static_cast<unsigned>(total[c] - sums[c][best]), 4 - n));
      }
      for (unsigned i = 0; i < 4; ++i) {
        const bool inFirst = (kSplitSets[best] >> i & 1) != 0;
        const int* m = inFirst ? first : second;
        error += Square(v[0][i] - m[0]) + Square(v[1][i] - m[1]) + Square(v[2][i] - m[2]);
        if (inFirst) {
          eightFlags_ |= static_cast<std::uint16_t>(1u << (kQuadrantFirstPixel[q] + kOffsets[i]));
        }
      }
      eightColours_[2 * q] =
          Rgb555(static_cast<unsigned>(first[0]), static_cast<unsigned>(first[1]),
                 static_cast<unsigned>(first[2]));
      eightColours_[2 * q + 1] =
          Rgb555(static_cast<unsigned>(second[0]), static_cast<unsigned>(second[1]),
                 static_cast<unsigned>(second[2]));
    }
    eightError_ = static_cast<std::uint32_t>(error);
  }

  std::uint32_t lambda_;
  alignas(16) std::array<std::int16_t, kBlockPixels> r_{};
  alignas(16) std::array<std::int16_t, kBlockPixels> g_{};
  alignas(16) std::array<std::int16_t, kBlockPixels> b_{};
  std::array<Pixel, kBlockPixels> px_{};
  int sum_[3] = {}; // channel sums of the block
  Pixel fill_ = 0;
  std::uint32_t fillError_ = 0;
  std::array<Pixel, 2> twoColours_{};
  std::uint16_t twoFlags_ = 0; // bit set: first colour
  std::uint32_t twoError_ = 0;
  std::array<Pixel, 2 * kQuadrants> eightColours_{};
  std::uint16_t eightFlags_ = 0; // bit set: first colour of the quadrant's pair
  std::uint32_t eightError_ = 0;
};

} // namespace

std::unique_ptr<Encoder> MakeEncoder16(const dib::Layout& layout, std::uint32_t lambda,
                                       VideoFormat output) {
  switch (layout.bits / dib::kBitsPerByte) {
  case 2:
    return std::make_unique<Video1Encoder<Coder16<2>>>(layout, Coder16<2>(lambda),
                                                       std::move(output));
  case 3:
    return std::make_unique<Video1Encoder<Coder16<3>>>(layout, Coder16<3>(lambda),
                                                       std::move(output));
  default:
    return std::make_unique<Video1Encoder<Coder16<4>>>(layout, Coder16<4>(lambda),
                                                       std::move(output));
  }
}

} // namespace avifile::codecs::video1::encoder
