// The Video 1 encoder's 8-bit variant: the coder of palette-index blocks from 8-bit input.
#include "avifile/codecs/Video1EncoderDriver.h"
#include "avifile/codecs/Video1EncoderInternal.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace avifile::codecs::video1::encoder {

namespace {

// Palette colours are compared in 8-bit levels, whose squares are 64 times those of 5-bit ones.
constexpr std::uint32_t kPaletteErrorScale = 64;

constexpr std::size_t kTwoColourBytes8 = 4;
constexpr std::size_t kEightColourBytes8 = 10;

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

  // Codes the blocks at `columns` (block columns) of the block row whose input rows, bottom row
  // first, are `rows` and whose picture the decoder shows at `shown`, rows `stride` pixels apart.
  // Block column c's code goes to codes + c * kMaxCodeBytes and its length to codeBytes[c], 0
  // when keeping what is shown is best.
  void CodeBlocks(const std::uint8_t* const rows[kBlockSide], std::uint32_t width,
                  std::span<const std::uint32_t> columns, Pixel* shown, std::size_t stride,
                  bool key, std::uint8_t* codes, std::uint8_t* codeBytes) {
    for (const std::uint32_t column : columns) {
      const std::uint32_t x = column * kBlockSide;
      Load(rows, x, std::min(kBlockSide, width - x));
      codeBytes[column] = static_cast<std::uint8_t>(
          Code(shown + x, stride, key, codes + static_cast<std::size_t>(column) * kMaxCodeBytes));
    }
  }

private:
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

} // namespace

std::unique_ptr<Encoder> MakeEncoder8(const dib::Layout& layout,
                                      const std::vector<RGBQUAD>& palette, std::uint32_t lambda,
                                      VideoFormat output, const EncoderOptions& options) {
  const Coder8 coder(lambda, Coder8::PaletteDistances(palette));
  return std::make_unique<Video1Encoder<Coder8>>(layout, coder, std::move(output), options);
}

} // namespace avifile::codecs::video1::encoder
