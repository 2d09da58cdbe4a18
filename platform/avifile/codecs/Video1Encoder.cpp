// Microsoft Video 1 encoder.
//
// One pass over the 4 × 4 blocks. A block whose input bytes equal the previous frame's is skipped
// at once: the decoder still shows what was coded for the same content. Any other block gets the
// code with the least cost, cost being the squared error against the block plus lambda per byte
// (the quality setting picks lambda): keep the previous picture (non-key frames), fill, two
// colours, eight colours. Cheaper codes are tried first, and a code is not tried when its bytes
// alone already cost more than the best so far.
//
// Pictures whose sides are not multiples of 4 are coded padded up to the next multiple: the
// coded format carries the padded size, since decoders (FFmpeg's among them) only paint whole
// blocks. The picture sits at the top left; the padding repeats its right column and bottom row,
// which codes cheaply and shows no seam.
#include "avifile/codecs/LargeBuffer.h"
#include "avifile/codecs/Video1.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <system_error>
#include <thread>

namespace avifile::codecs::video1 {

namespace {

static_assert(std::endian::native == std::endian::little);

constexpr const char* kName = "Video 1";

constexpr std::uint32_t kBestQuality = 10000;
// Lambda per byte in squared RGB555 levels: 96 at quality 0, falling linearly to 1 at 10000.
// Quality 7500 gives about 24, the weight FFmpeg's encoder uses. Even the best quality keeps a
// little weight on bytes: it saves a fifth of the stream for 0.05 dB.
constexpr std::uint32_t kLambdaAtWorstQuality = 96;
constexpr std::uint32_t kLambdaAtBestQuality = 1;
// Costs are squared errors times this, so that lambda keeps a fraction.
constexpr std::uint32_t kCostScale = 16;
// Palette colours are compared in 8-bit levels, whose squares are 64 times those of 5-bit ones.
constexpr std::uint32_t kPaletteErrorScale = 64;
constexpr std::uint32_t kNoCost = std::numeric_limits<std::uint32_t>::max();

constexpr std::size_t kWordBytes = 2;
constexpr std::size_t kFillBytes = 2;
constexpr std::size_t kTwoColourBytes16 = 6;
constexpr std::size_t kEightColourBytes16 = 18;
constexpr std::size_t kTwoColourBytes8 = 4;
constexpr std::size_t kEightColourBytes8 = 10;

constexpr unsigned kChannelBits = 5;
constexpr unsigned kByteLevels = 256;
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

void PutWord(std::uint8_t*& out, std::uint16_t word) {
  out[0] = static_cast<std::uint8_t>(word);
  out[1] = static_cast<std::uint8_t>(word >> 8);
  out += kWordBytes;
}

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

int Square(int v) {
  return v * v;
}

unsigned RoundedMean(unsigned sum, unsigned count) {
  return kMeans[count][sum];
}

// Which code a block gets, and what a cheaper code must beat.
struct Choice {
  enum class Code { kKeep, kFill, kTwo, kEight } code = Code::kKeep;
  std::uint32_t cost = kNoCost;
};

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

// Codes blocks of the 8-bit variant from 8-bit palettized input. Colours can only be palette
// entries, so each candidate picks among the block's own indices.
class Coder8 {
public:
  using Pixel = std::uint8_t;
  static constexpr std::size_t kMaxCodeBytes = kEightColourBytes8;
  static constexpr std::size_t kInputPixelBytes = 1;

  // The squared RGB distance of every two entries of a colour table, shared by the coders of a
  // frame's bands.
  using Distances = std::vector<std::uint32_t>;

  static std::shared_ptr<const Distances> PaletteDistances(const std::vector<RGBQUAD>& palette) {
    auto distances = std::make_shared<Distances>(kByteLevels * kByteLevels);
    for (unsigned i = 0; i < kByteLevels; ++i) {
      for (unsigned j = 0; j < kByteLevels; ++j) {
        const RGBQUAD& a = palette[i];
        const RGBQUAD& b = palette[j];
        (*distances)[i * kByteLevels + j] = static_cast<std::uint32_t>(
            Square(a.rgbRed - b.rgbRed) + Square(a.rgbGreen - b.rgbGreen) +
            Square(a.rgbBlue - b.rgbBlue));
      }
    }
    return distances;
  }

  Coder8(std::uint32_t lambda, std::shared_ptr<const Distances> distances)
      : lambda_(lambda * kPaletteErrorScale), distances_(std::move(distances)) {}

  void Load(const std::uint8_t* const rows[kBlockSide], std::uint32_t x, unsigned columns) {
    for (unsigned r = 0; r < kBlockSide; ++r) {
      for (unsigned c = 0; c < kBlockSide; ++c) {
        px_[r * kBlockSide + c] = rows[r][x + (c < columns ? c : columns - 1)];
      }
    }
  }

  std::size_t Code(Pixel* shown, std::size_t stride, bool key, std::uint8_t* out) {
    Choice best;
    if (!key) {
      std::uint32_t error = 0;
      for (unsigned r = 0; r < kBlockSide; ++r) {
        for (unsigned c = 0; c < kBlockSide; ++c) {
          error += Distance(px_[r * kBlockSide + c], shown[r * stride + c]);
        }
      }
      if (error == 0) {
        return 0;
      }
      best.cost = error * kCostScale;
    }

    // The distinct indices of the block, with how often each occurs.
    Pixel values[kBlockPixels];
    unsigned counts[kBlockPixels];
    unsigned distinct = 0;
    for (Pixel p : px_) {
      unsigned i = 0;
      while (i < distinct && values[i] != p) {
        ++i;
      }
      if (i == distinct) {
        values[distinct] = p;
        counts[distinct++] = 0;
      }
      ++counts[i];
    }

    std::uint32_t fillError = kNoCost;
    for (unsigned i = 0; i < distinct; ++i) {
      std::uint32_t error = 0;
      for (unsigned j = 0; j < distinct; ++j) {
        error += counts[j] * Distance(values[j], values[i]);
      }
      if (error < fillError) {
        fillError = error;
        fill_ = values[i];
      }
    }
    Consider(best, Choice::Code::kFill, fillError, kFillBytes);

    if (best.cost > lambda_ * kTwoColourBytes8) {
      Consider(best, Choice::Code::kTwo, MeasureTwo(values, counts, distinct), kTwoColourBytes8);
      if (best.cost > lambda_ * kEightColourBytes8) {
        Consider(best, Choice::Code::kEight, MeasureEight(), kEightColourBytes8);
      }
    }

    std::uint8_t* const start = out;
    switch (best.code) {
    case Choice::Code::kKeep:
      return 0;
    case Choice::Code::kFill:
      *out++ = fill_;
      *out++ = kFillHigh8;
      Paint(shown, stride, [&](unsigned) { return fill_; });
      break;
    case Choice::Code::kTwo: {
      // Flag bit 15 clear marks two colours: swapping them inverts every flag.
      std::uint16_t flags = Flags(two_[0], two_[1]);
      Pixel a = two_[0];
      Pixel b = two_[1];
      if ((flags & kTopRightFlag) != 0) {
        flags ^= kAllFlags;
        std::swap(a, b);
      }
      PutWord(out, flags);
      *out++ = a;
      *out++ = b;
      Paint(shown, stride, [&](unsigned k) { return (flags >> k & 1) != 0 ? a : b; });
      break;
    }
    case Choice::Code::kEight: {
      // Flags of 0x9000 and above mark eight colours: bit 15 set (top-right pair) and bit 12
      // set (top-left pair), each arranged by swapping that pair's colours.
      std::uint16_t flags = eightFlags_;
      std::array<Pixel, 2 * kQuadrants> colours = eight_;
      if ((flags & kTopRightFlag) == 0) {
        flags ^= kQuadrantFlags[3];
        std::swap(colours[6], colours[7]);
      }
      if ((flags & kTopLeftFlag) == 0) {
        flags ^= kQuadrantFlags[2];
        std::swap(colours[4], colours[5]);
      }
      PutWord(out, flags);
      for (Pixel c : colours) {
        *out++ = c;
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
  std::uint32_t Distance(Pixel a, Pixel b) const { return (*distances_)[a * kByteLevels + b]; }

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

  // Whether p is drawn with a rather than b: the index itself where it is one of them, else the
  // nearer colour (palettes may hold one colour twice).
  bool TakesFirst(Pixel p, Pixel a, Pixel b) const {
    return p == a || (p != b && Distance(p, a) <= Distance(p, b));
  }

  std::uint16_t Flags(Pixel a, Pixel b) const {
    std::uint16_t flags = 0;
    for (unsigned k = 0; k < kBlockPixels; ++k) {
      if (TakesFirst(px_[k], a, b)) {
        flags |= static_cast<std::uint16_t>(1u << k);
      }
    }
    return flags;
  }

  // The pair of the block's indices that leaves the least error.
  std::uint32_t MeasureTwo(const Pixel* values, const unsigned* counts, unsigned distinct) {
    if (distinct <= 2) {
      two_ = {values[0], values[distinct - 1]};
      return 0;
    }
    std::uint32_t bestError = kNoCost;
    for (unsigned i = 0; i < distinct; ++i) {
      for (unsigned j = i + 1; j < distinct; ++j) {
        std::uint32_t error = 0;
        for (unsigned k = 0; k < distinct; ++k) {
          error +=
              counts[k] * std::min(Distance(values[k], values[i]), Distance(values[k], values[j]));
        }
        if (error < bestError) {
          bestError = error;
          two_ = {values[i], values[j]};
        }
      }
    }
    return bestError;
  }

  // For each quadrant, the pair of its own indices that leaves the least error.
  std::uint32_t MeasureEight() {
    static constexpr unsigned kOffsets[4] = {0, 1, kBlockSide, kBlockSide + 1};
    std::uint32_t total = 0;
    eightFlags_ = 0;
    for (unsigned q = 0; q < kQuadrants; ++q) {
      Pixel p[4];
      for (unsigned i = 0; i < 4; ++i) {
        p[i] = px_[kQuadrantFirstPixel[q] + kOffsets[i]];
      }
      std::uint32_t bestError = kNoCost;
      Pixel a = p[0];
      Pixel b = p[0];
      for (unsigned i = 0; i < 4; ++i) {
        for (unsigned j = i; j < 4; ++j) {
          std::uint32_t error = 0;
          for (unsigned k = 0; k < 4; ++k) {
            error += std::min(Distance(p[k], p[i]), Distance(p[k], p[j]));
          }
          if (error < bestError) {
            bestError = error;
            a = p[i];
            b = p[j];
          }
        }
      }
      total += bestError;
      for (unsigned i = 0; i < 4; ++i) {
        if (TakesFirst(p[i], a, b)) {
          eightFlags_ |= static_cast<std::uint16_t>(1u << (kQuadrantFirstPixel[q] + kOffsets[i]));
        }
      }
      eight_[2 * q] = a;
      eight_[2 * q + 1] = b;
    }
    return total;
  }

  std::uint32_t lambda_;
  std::shared_ptr<const Distances> distances_;
  std::array<Pixel, kBlockPixels> px_{};
  Pixel fill_ = 0;
  std::array<Pixel, 2> two_{};
  std::array<Pixel, 2 * kQuadrants> eight_{};
  std::uint16_t eightFlags_ = 0; // bit set: first colour of the quadrant's pair
};

// Large pictures are cut into bands of block rows coded at the same time, one thread each.
// Bands below this height are not worth a thread.
constexpr std::uint32_t kMinBandBlockRows = 32;
constexpr unsigned kMaxBands = 4;

template <class Coder> class Video1Encoder final : public Encoder {
public:
  using Pixel = typename Coder::Pixel;

  Video1Encoder(const dib::Layout& layout, const Coder& coder, VideoFormat output)
      : layout_(layout), output_(std::move(output)), width_(RoundUpToBlock(layout.width)),
        height_(RoundUpToBlock(layout.height)), blocksWide_(width_ / kBlockSide),
        padRows_(height_ - layout.height),
        rowBytes_(static_cast<std::size_t>(layout.width) * Coder::kInputPixelBytes),
        previous_(layout.imageBytes), shown_(static_cast<std::size_t>(width_) * height_) {
    const std::uint32_t blocksHigh = height_ / kBlockSide;
    codes_.resize(static_cast<std::size_t>(blocksWide_) * blocksHigh * Coder::kMaxCodeBytes);
    codeBytes_.resize(static_cast<std::size_t>(blocksWide_) * blocksHigh);
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    const auto count =
        std::clamp<std::uint32_t>(std::min(threads, kMaxBands), 1,
                                  std::max<std::uint32_t>(1, blocksHigh / kMinBandBlockRows));
    for (std::uint32_t i = 0; i < count; ++i) {
      Band band(coder);
      band.firstRow = blocksHigh * i / count;
      band.endRow = blocksHigh * (i + 1) / count;
      // Each block may be preceded by a skip code.
      band.bytes.resize(static_cast<std::size_t>(band.endRow - band.firstRow) * blocksWide_ *
                        (kWordBytes + Coder::kMaxCodeBytes));
      bands_.push_back(std::move(band));
    }
  }

  const VideoFormat& OutputFormat() const override { return output_; }

  void ChangedRows(std::vector<std::pair<std::uint32_t, std::uint32_t>> rows) override {
    // Each block row's picture rows, from the top; the rows below the picture repeat its bottom
    // row, and so change with it.
    const std::uint32_t blocksHigh = height_ / kBlockSide;
    unchanged_.assign(blocksHigh, 1);
    for (std::uint32_t by = 0; by < blocksHigh; ++by) {
      const std::uint32_t bottom = InputRow(by * kBlockSide);
      const std::uint32_t top = InputRow(by * kBlockSide + kBlockSide - 1);
      const std::uint32_t first = layout_.height - 1 - top, last = layout_.height - 1 - bottom;
      for (const auto& [from, to] : rows)
        if (from <= last && first < to)
          unchanged_[by] = 0;
    }
    hinted_ = true;
  }

  bool Encode(std::span<const std::uint8_t> frame, bool forceKey,
              std::vector<std::uint8_t>& out) override {
    dib::CheckFrameSize(frame.size(), layout_, kName);
    const bool key = forceKey || !hasPrevious_;
    // Rows known to be the same need no comparing.
    const bool hinted = std::exchange(hinted_, false) && !key;
    for (Band& band : bands_)
      band.unchangedRows = hinted ? std::span<const std::uint8_t>(unchanged_)
                                        .subspan(band.firstRow, band.endRow - band.firstRow)
                                  : std::span<const std::uint8_t>();
    // So few rows that a thread would cost more than coding them here.
    const bool few = hinted && std::count(unchanged_.begin(), unchanged_.end(), 0) <=
                                   static_cast<std::ptrdiff_t>(kMinBandBlockRows);
    {
      std::vector<std::jthread> helpers;
      for (std::size_t i = 1; i < bands_.size(); ++i) {
        if (few) {
          EncodeBand(frame, key, bands_[i]);
          continue;
        }
        try {
          helpers.emplace_back([this, frame, key, i] { EncodeBand(frame, key, bands_[i]); });
        } catch (const std::system_error&) {
          EncodeBand(frame, key, bands_[i]); // no thread to be had: code it here
        }
      }
      EncodeBand(frame, key, bands_[0]);
    }

    // Joins the bands, merging the skips where one band ends and the next begins.
    out.clear();
    std::uint32_t skipped = 0;
    bool kept = false;
    for (const Band& band : bands_) {
      skipped += band.leadingSkips;
      kept = kept || band.kept;
      if (band.size > 0) {
        PutSkips(out, skipped);
        out.insert(out.end(), band.bytes.begin(),
                   band.bytes.begin() + static_cast<std::ptrdiff_t>(band.size));
        skipped = band.trailingSkips;
      }
    }
    // Decoders read blocks until the last one, so trailing skips are written too.
    PutSkips(out, skipped);
    out.push_back(static_cast<std::uint8_t>(kEndOfFrame));
    out.push_back(static_cast<std::uint8_t>(kEndOfFrame >> 8));
    hasPrevious_ = true;
    return !kept;
  }

private:
  // The coded blocks of block rows [firstRow, endRow), without the skips before the first coded
  // block and after the last, which join those of the neighbouring bands.
  struct Band {
    explicit Band(const Coder& bandCoder) : coder(bandCoder) {}

    Coder coder;
    std::uint32_t firstRow = 0;
    std::uint32_t endRow = 0;
    LargeBuffer<std::uint8_t> bytes;
    std::size_t size = 0;
    std::uint32_t leadingSkips = 0;
    std::uint32_t trailingSkips = 0;
    bool kept = false; // some block keeps the previous picture
    // For each block row of the band, true when the writer said it is the same as before;
    // empty when the writer said nothing.
    std::span<const std::uint8_t> unchangedRows;
  };

  void EncodeBand(std::span<const std::uint8_t> frame, bool key, Band& band) {
    std::uint8_t* const start = band.bytes.data();
    std::uint8_t* o = start;
    std::uint32_t skipped = 0;
    bool coded = false;
    band.kept = false;
    const auto skip = [&](std::uint32_t blocks) {
      skipped += blocks;
      band.kept = true;
    };
    const std::uint8_t* rows[kBlockSide];
    std::uint8_t* previousRows[kBlockSide];
    // Before the first frame there is no previous picture to compare with.
    const bool compare = hasPrevious_;
    for (std::uint32_t by = band.firstRow; by < band.endRow; ++by) {
      for (unsigned r = 0; r < kBlockSide; ++r) {
        const std::size_t offset = layout_.RowOffset(InputRow(by * kBlockSide + r));
        rows[r] = frame.data() + offset;
        previousRows[r] = previous_.data() + offset;
      }
      if (!key && ((!band.unchangedRows.empty() && band.unchangedRows[by - band.firstRow] != 0) ||
                   SameRows(rows, previousRows))) {
        skip(blocksWide_);
        continue;
      }
      Pixel* shown = shown_.data() + static_cast<std::size_t>(by) * kBlockSide * width_;
      std::size_t block = static_cast<std::size_t>(by) * blocksWide_;
      for (std::uint32_t x = 0; x < width_; x += kBlockSide, ++block) {
        std::uint8_t* const cached = codes_.data() + block * Coder::kMaxCodeBytes;
        std::size_t n = 0;
        if (compare && SameBlock(rows, previousRows, x)) {
          if (!key) {
            skip(1);
            continue;
          }
          n = codeBytes_[block];
        }
        if (n == 0) {
          TakeBlock(rows, previousRows, x);
          band.coder.Load(rows, x, std::min(kBlockSide, layout_.width - x));
          n = band.coder.Code(shown + x, width_, key, cached);
          // A block that keeps the previous picture has no code of its own to reuse.
          codeBytes_[block] = static_cast<std::uint8_t>(n);
          if (n == 0) {
            skip(1);
            continue;
          }
        }
        if (coded) {
          PutSkips(o, skipped);
        } else {
          band.leadingSkips = skipped;
          skipped = 0;
          coded = true;
        }
        std::memcpy(o, cached, n);
        o += n;
      }
    }
    if (!coded) {
      band.leadingSkips = skipped;
      skipped = 0;
    }
    band.trailingSkips = skipped;
    band.size = static_cast<std::size_t>(o - start);
  }

  // The input row shown in row y of the coded picture; the rows below the picture repeat its
  // bottom row.
  std::uint32_t InputRow(std::uint32_t y) const { return y < padRows_ ? 0 : y - padRows_; }

  bool SameRows(const std::uint8_t* const rows[kBlockSide],
                std::uint8_t* const previousRows[kBlockSide]) const {
    for (unsigned r = 0; r < kBlockSide; ++r) {
      if (std::memcmp(rows[r], previousRows[r], rowBytes_) != 0) {
        return false;
      }
    }
    return true;
  }

  // A whole block's row of input bytes, compared and copied with a few word moves: a call to
  // memcmp per row of each block would cost more than the comparison.
  static constexpr std::size_t kBlockRowBytes = kBlockSide * Coder::kInputPixelBytes;
  static_assert(kBlockRowBytes % sizeof(std::uint32_t) == 0);

  // The input bytes of the block whose left column is x, in each of its rows: the whole block's
  // unless the picture ends inside it.
  std::size_t BlockBytes(std::uint32_t x) const {
    return static_cast<std::size_t>(std::min(kBlockSide, layout_.width - x)) *
           Coder::kInputPixelBytes;
  }

  static bool SameBlockRow(const std::uint8_t* a, const std::uint8_t* b) {
    std::uint64_t difference = 0;
    std::size_t i = 0;
    for (; i + sizeof(std::uint64_t) <= kBlockRowBytes; i += sizeof(std::uint64_t)) {
      std::uint64_t u;
      std::uint64_t v;
      std::memcpy(&u, a + i, sizeof u);
      std::memcpy(&v, b + i, sizeof v);
      difference |= u ^ v;
    }
    if constexpr (kBlockRowBytes % sizeof(std::uint64_t) != 0) {
      std::uint32_t u;
      std::uint32_t v;
      std::memcpy(&u, a + i, sizeof u);
      std::memcpy(&v, b + i, sizeof v);
      difference |= u ^ v;
    }
    return difference == 0;
  }

  bool SameBlock(const std::uint8_t* const rows[kBlockSide],
                 std::uint8_t* const previousRows[kBlockSide], std::uint32_t x) const {
    const std::size_t offset = static_cast<std::size_t>(x) * Coder::kInputPixelBytes;
    const std::size_t bytes = BlockBytes(x);
    bool same = true;
    for (unsigned r = 0; r < kBlockSide; ++r) {
      same = same && (bytes == kBlockRowBytes
                          ? SameBlockRow(rows[r] + offset, previousRows[r] + offset)
                          : std::memcmp(rows[r] + offset, previousRows[r] + offset, bytes) == 0);
    }
    return same;
  }

  // Keeps the block's input for the next frame's comparison.
  void TakeBlock(const std::uint8_t* const rows[kBlockSide],
                 std::uint8_t* const previousRows[kBlockSide], std::uint32_t x) const {
    const std::size_t offset = static_cast<std::size_t>(x) * Coder::kInputPixelBytes;
    const std::size_t bytes = BlockBytes(x);
    for (unsigned r = 0; r < kBlockSide; ++r) {
      if (bytes == kBlockRowBytes) {
        std::memcpy(previousRows[r] + offset, rows[r] + offset, kBlockRowBytes);
      } else {
        std::memcpy(previousRows[r] + offset, rows[r] + offset, bytes);
      }
    }
  }

  static void PutSkips(std::uint8_t*& o, std::uint32_t& skipped) {
    while (skipped > 0) {
      const std::uint32_t n = std::min(skipped, kMaxSkip);
      PutWord(o, static_cast<std::uint16_t>(kSkipCode | n));
      skipped -= n;
    }
  }

  static void PutSkips(std::vector<std::uint8_t>& out, std::uint32_t& skipped) {
    std::uint8_t word[kWordBytes];
    while (skipped > 0) {
      const std::uint32_t n = std::min(skipped, kMaxSkip);
      std::uint8_t* o = word;
      PutWord(o, static_cast<std::uint16_t>(kSkipCode | n));
      out.insert(out.end(), word, word + kWordBytes);
      skipped -= n;
    }
  }

  dib::Layout layout_;
  VideoFormat output_;
  std::uint32_t width_; // padded to whole blocks
  std::uint32_t height_;
  std::uint32_t blocksWide_;
  std::uint32_t padRows_;
  std::size_t rowBytes_;               // input bytes of one row's pixels, without the row's padding
  LargeBuffer<std::uint8_t> previous_; // the previous input frame
  // From ChangedRows, for the next frame: block rows (from the bottom) said to be unchanged.
  std::vector<std::uint8_t> unchanged_;
  bool hinted_ = false;
  LargeBuffer<Pixel> shown_; // what the decoder shows, padded, bottom-up
  // The code of each block's picture in previous_, as a key frame codes it, and its length (0:
  // none). A key frame codes every block, but a block unchanged since it was last coded has the
  // same code again: the code is a function of the block's pixels alone, and shown_ already holds
  // what it paints.
  LargeBuffer<std::uint8_t> codes_;
  std::vector<std::uint8_t> codeBytes_;
  std::vector<Band> bands_;
  bool hasPrevious_ = false;
};

} // namespace

std::unique_ptr<Encoder> MakeEncoder(const VideoFormat& input, const dib::Layout& layout,
                                     const EncodeSettings& settings) {
  const std::uint32_t quality = std::min(settings.quality, kBestQuality);
  const std::uint32_t lambda =
      kLambdaAtBestQuality * kCostScale + (kBestQuality - quality) *
                                              (kLambdaAtWorstQuality - kLambdaAtBestQuality) *
                                              kCostScale / kBestQuality;
  const unsigned codedBits = layout.bits == kBits8 ? kBits8 : kBits16;
  VideoFormat output = dib::RgbFormat(RoundUpToBlock(layout.width), RoundUpToBlock(layout.height),
                                      codedBits, input.palette);
  output.header.biCompression = dib::MakeFourcc('C', 'R', 'A', 'M');
  switch (layout.bits / dib::kBitsPerByte) {
  case 1: {
    const Coder8 coder(lambda, Coder8::PaletteDistances(dib::FullPalette(input.palette, kBits8)));
    return std::make_unique<Video1Encoder<Coder8>>(layout, coder, std::move(output));
  }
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

} // namespace avifile::codecs::video1
