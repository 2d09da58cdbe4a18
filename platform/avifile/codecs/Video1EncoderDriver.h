// The Video 1 encoder's frame loop, for the coder of either variant: skips the blocks whose input
// is unchanged, reuses the codes of blocks unchanged since they were last coded, codes bands of
// block rows on threads and joins them. Each variant's file instantiates it with its coder, which
// it calls for every block, inline.
#pragma once

#include "avifile/codecs/LargeBuffer.h"
#include "avifile/codecs/Video1EncoderInternal.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace avifile::codecs::video1::encoder {

// Large pictures are cut into bands of block rows coded at the same time, one thread each.
// Bands below this height are not worth a thread.
inline constexpr std::uint32_t kMinBandBlockRows = 32;
inline constexpr unsigned kMaxBands = 4;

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

} // namespace avifile::codecs::video1::encoder
