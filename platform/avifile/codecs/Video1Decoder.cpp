// Microsoft Video 1 decoder: paints each chunk over the previous picture.
#include "avifile/codecs/Video1.h"

#include <bit>
#include <cstring>
#include <stdexcept>
#include <string>

namespace avifile::codecs::video1 {

namespace {

constexpr std::size_t kWordBytes = 2;
constexpr unsigned kTwoColours = 2;
constexpr unsigned kEightColours = 8;

// RGB555 pictures are kept as native words, which DIB rows store little-endian.
static_assert(std::endian::native == std::endian::little);

// Pixels are bytes (palette indices) or RGB555 words.
template <class Pixel> class Video1Decoder final : public Decoder {
public:
  Video1Decoder(const VideoFormat& coded, const dib::Layout& layout)
      : layout_(layout),
        output_(dib::RgbFormat(layout.width, layout.height, layout.bits, coded.palette)),
        stride_(layout.stride / sizeof(Pixel)), picture_(layout.imageBytes / sizeof(Pixel)),
        blocksWide_(layout.width / kBlockSide), blocksHigh_(layout.height / kBlockSide),
        // Like FFmpeg, a height that is not a multiple of 4 leaves the rows below the block grid
        // as they are; the width's remainder is left on the right.
        firstRow_(layout.height % kBlockSide) {}

  const VideoFormat& OutputFormat() const override { return output_; }

  std::span<const std::uint8_t> Decode(std::span<const std::uint8_t> chunk) override {
    if (chunk.empty()) {
      return Picture(); // an empty chunk repeats the previous frame
    }
    data_ = chunk.data();
    size_ = chunk.size();
    pos_ = 0;
    std::size_t skip = 0;
    for (std::uint32_t by = 0; by < blocksHigh_; ++by) {
      for (std::uint32_t bx = 0; bx < blocksWide_; ++bx) {
        if (skip > 0) {
          --skip;
          continue;
        }
        const std::uint16_t word = Word();
        const auto high = static_cast<std::uint8_t>(word >> 8);
        if ((high & kSkipHighMask) == kSkipHigh) {
          skip = word & kSkipCountMask;
          if (skip == 0) {
            Fail("skip of no blocks");
          }
          --skip; // this block is the first one skipped
          continue;
        }
        DecodeBlock(word, high, Block(bx, by));
      }
    }
    // A skip that runs past the last block just ends the frame, as in FFmpeg; the end-of-frame
    // word and anything after it are not needed.
    return Picture();
  }

private:
  std::span<const std::uint8_t> Picture() const {
    return {reinterpret_cast<const std::uint8_t*>(picture_.data()), layout_.imageBytes};
  }

  Pixel* Block(std::uint32_t bx, std::uint32_t by) {
    const std::size_t row = firstRow_ + static_cast<std::size_t>(by) * kBlockSide;
    return picture_.data() + row * stride_ + bx * kBlockSide;
  }

  void DecodeBlock(std::uint16_t flags, std::uint8_t high, Pixel* block) {
    Pixel colours[kEightColours];
    if constexpr (sizeof(Pixel) == 1) {
      if (high < kColourBlockLimit) {
        Bytes(colours, kTwoColours);
        PaintTwo(block, flags, colours);
      } else if (high >= kEightColourHigh8) {
        Bytes(colours, kEightColours);
        PaintEight(block, flags, colours);
      } else {
        PaintFill(block, static_cast<Pixel>(flags & kFillIndexMask));
      }
    } else {
      if (high < kColourBlockLimit) {
        colours[0] = Word();
        colours[1] = Word();
        if ((colours[0] & kColourMarker) != 0) {
          for (unsigned i = 2; i < kEightColours; ++i) {
            colours[i] = Word();
          }
          for (Pixel& c : colours) {
            c &= kRgb555Mask;
          }
          PaintEight(block, flags, colours);
        } else {
          PaintTwo(block, flags, colours);
        }
      } else {
        PaintFill(block, static_cast<Pixel>(flags & kRgb555Mask));
      }
    }
  }

  // Flag bit 1 selects the first colour of a pair.
  void PaintTwo(Pixel* block, unsigned flags, const Pixel* colours) {
    for (unsigned r = 0; r < kBlockSide; ++r) {
      Pixel* row = RowOf(block, r);
      for (unsigned c = 0; c < kBlockSide; ++c, flags >>= 1) {
        row[c] = colours[(flags & 1) ^ 1];
      }
    }
  }

  void PaintEight(Pixel* block, unsigned flags, const Pixel* colours) {
    for (unsigned r = 0; r < kBlockSide; ++r) {
      Pixel* row = RowOf(block, r);
      for (unsigned c = 0; c < kBlockSide; ++c, flags >>= 1) {
        const unsigned pair = (r / 2) * 2 + c / 2;
        row[c] = colours[pair * 2 + ((flags & 1) ^ 1)];
      }
    }
  }

  void PaintFill(Pixel* block, Pixel colour) {
    for (unsigned r = 0; r < kBlockSide; ++r) {
      Pixel* row = RowOf(block, r);
      for (unsigned c = 0; c < kBlockSide; ++c) {
        row[c] = colour;
      }
    }
  }

  Pixel* RowOf(Pixel* block, unsigned r) const { return block + r * stride_; }

  std::uint16_t Word() {
    if (size_ - pos_ < kWordBytes) {
      Fail("data ends before the last block");
    }
    const auto word = static_cast<std::uint16_t>(data_[pos_] | data_[pos_ + 1] << 8);
    pos_ += kWordBytes;
    return word;
  }

  void Bytes(Pixel* out, std::size_t n) {
    if (size_ - pos_ < n) {
      Fail("data ends before the last block");
    }
    std::memcpy(out, data_ + pos_, n);
    pos_ += n;
  }

  [[noreturn]] void Fail(const char* what) const {
    throw std::runtime_error(std::string("Video 1 decoder: ") + what + " at byte " +
                             std::to_string(pos_));
  }

  dib::Layout layout_;
  VideoFormat output_;
  std::size_t stride_; // in pixels
  std::vector<Pixel> picture_;
  std::uint32_t blocksWide_;
  std::uint32_t blocksHigh_;
  std::uint32_t firstRow_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t pos_ = 0;
};

} // namespace

std::unique_ptr<Decoder> MakeDecoder(const VideoFormat& coded, const dib::Layout& layout) {
  if (layout.bits == kBits8) {
    return std::make_unique<Video1Decoder<std::uint8_t>>(coded, layout);
  }
  return std::make_unique<Video1Decoder<std::uint16_t>>(coded, layout);
}

} // namespace avifile::codecs::video1
