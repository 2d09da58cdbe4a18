// The Video 1 encoder's frame loop, for the coder of either variant: skips the blocks whose input
// is unchanged, reuses the codes of blocks unchanged since they were last coded, codes bands of
// block rows on threads and joins them. Each variant's file instantiates it with its coder, which
// it hands the blocks of a block row to code, all at once.
#pragma once

#include "avifile/codecs/LargeBuffer.h"
#include "avifile/codecs/Video1EncoderInternal.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace avifile::codecs::video1::encoder {

// Frames are cut into bands of block rows, which the encoder's threads take one after another
// until none is left: a busy part of the picture is shared however it lies. Joined in order the
// bands give the bytes that one band of the whole picture gives.
inline constexpr std::uint32_t kBandBlockRows = 8;
// Threads that code a frame, the caller's among them: the machines we record on have two cores.
inline constexpr unsigned kMaxThreads = 2;
// A frame with no more changed block rows than this is coded by the caller alone: waking a
// helper would cost more.
inline constexpr std::uint32_t kMinSharedBlockRows = 32;

// Threads that stay for the encoder's life and run a job beside the caller, so that a frame
// starts no thread.
class Helpers {
public:
  explicit Helpers(std::size_t count) {
    threads_.reserve(count); // so that nothing can throw once a thread runs
    for (unsigned i = 0; i < count; ++i) {
      try {
        threads_.emplace_back([this, i] { Serve(i + 1); });
      } catch (const std::system_error&) {
        break; // no more threads to be had: the others share the work
      }
    }
  }

  ~Helpers() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
  }

  Helpers(const Helpers&) = delete;
  Helpers& operator=(const Helpers&) = delete;

  std::size_t Count() const { return threads_.size(); }

  // Calls job(0) here and job(i) on helper i for i in 1..helpers, and returns when all are done.
  // The job must not throw.
  void Run(std::size_t helpers, const std::function<void(unsigned)>& job) {
    helpers = std::min(helpers, threads_.size());
    if (helpers > 0) {
      {
        const std::lock_guard lock(mutex_);
        job_ = &job;
        asked_ = static_cast<unsigned>(helpers);
        busy_ = asked_;
        ++round_;
      }
      wake_.notify_all();
    }
    job(0);
    if (helpers > 0) {
      std::unique_lock lock(mutex_);
      done_.wait(lock, [this] { return busy_ == 0; });
      job_ = nullptr;
    }
  }

private:
  void Serve(unsigned index) {
    std::uint64_t seen = 0;
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stopping_ || round_ != seen; });
      if (stopping_) {
        return;
      }
      seen = round_;
      if (index > asked_) {
        continue;
      }
      const std::function<void(unsigned)>* job = job_;
      lock.unlock();
      (*job)(index);
      lock.lock();
      if (--busy_ == 0) {
        done_.notify_one();
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  const std::function<void(unsigned)>* job_ = nullptr;
  std::uint64_t round_ = 0;
  unsigned asked_ = 0;
  unsigned busy_ = 0;
  bool stopping_ = false;
  std::vector<std::jthread> threads_; // last: joined before the rest goes
};

template <class Coder> class Video1Encoder final : public Encoder {
public:
  using Pixel = typename Coder::Pixel;

  Video1Encoder(const dib::Layout& layout, const Coder& coder, VideoFormat output,
                const EncoderOptions& options)
      : layout_(layout), output_(std::move(output)), width_(RoundUpToBlock(layout.width)),
        height_(RoundUpToBlock(layout.height)), blocksWide_(width_ / kBlockSide),
        padRows_(height_ - layout.height),
        rowBytes_(static_cast<std::size_t>(layout.width) * Coder::kInputPixelBytes),
        previous_(layout.imageBytes), shown_(static_cast<std::size_t>(width_) * height_),
        helpers_(HelperCount(options, height_ / kBlockSide)) {
    const std::uint32_t blocksHigh = height_ / kBlockSide;
    codes_.resize(static_cast<std::size_t>(blocksWide_) * blocksHigh * Coder::kMaxCodeBytes);
    codeBytes_.resize(static_cast<std::size_t>(blocksWide_) * blocksHigh);
    for (std::uint32_t first = 0; first < blocksHigh; first += kBandBlockRows) {
      Band band;
      band.firstRow = first;
      band.endRow = std::min(blocksHigh, first + kBandBlockRows);
      // Each block may be preceded by a skip code.
      band.bytes.resize(static_cast<std::size_t>(band.endRow - band.firstRow) * blocksWide_ *
                        (kWordBytes + Coder::kMaxCodeBytes));
      bands_.push_back(std::move(band));
    }
    for (std::size_t i = 0; i <= helpers_.Count(); ++i) {
      workers_.emplace_back(coder, blocksWide_, rowBytes_);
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
    const bool few = hinted && std::count(unchanged_.begin(), unchanged_.end(), 0) <=
                                   static_cast<std::ptrdiff_t>(kMinSharedBlockRows);
    std::atomic<std::size_t> next{0};
    const std::function<void(unsigned)> job = [&](unsigned worker) {
      for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < bands_.size();) {
        EncodeBand(frame, key, bands_[i], workers_[worker]);
      }
    };
    helpers_.Run(few ? 0 : helpers_.Count(), job);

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

  // What one thread codes with: its coder and the notes of the block row at hand.
  struct Worker {
    Worker(const Coder& workerCoder, std::uint32_t blocksWide, std::size_t rowBytes)
        : coder(workerCoder), pending(blocksWide), skipped(blocksWide),
          changed((rowBytes + kWordBits - 1) / kWordBits) {}

    Coder coder;
    std::vector<std::uint32_t> pending; // the row's blocks to code, by column
    std::vector<std::uint8_t> skipped;  // by column: the block is the same as before
    std::vector<std::uint64_t> changed; // by input byte of the row: it changed (CompareAndKeep)
  };

  static std::size_t HelperCount(const EncoderOptions& options, std::uint32_t blocksHigh) {
    const unsigned threads =
        options.threads > 0
            ? options.threads
            : std::min(std::max(1u, std::thread::hardware_concurrency()), kMaxThreads);
    // A picture of one band has nothing to share.
    return blocksHigh > kBandBlockRows ? threads - 1 : 0;
  }

  void EncodeBand(std::span<const std::uint8_t> frame, bool key, Band& band, Worker& worker) {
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
      // The blocks to code first, all at once; then the row's codes in order. The row's input
      // is kept for the next frame's comparison meanwhile.
      if (compare) {
        CompareAndKeep(rows, previousRows, worker.changed.data());
      } else {
        for (unsigned r = 0; r < kBlockSide; ++r) {
          std::memcpy(previousRows[r], rows[r], rowBytes_);
        }
      }
      const std::size_t rowBlock = static_cast<std::size_t>(by) * blocksWide_;
      std::size_t pending = 0;
      for (std::uint32_t column = 0; column < blocksWide_; ++column) {
        const std::uint32_t x = column * kBlockSide;
        const bool same = compare && !AnyBit(worker.changed.data(),
                                             static_cast<std::size_t>(x) * Coder::kInputPixelBytes,
                                             BlockBytes(x));
        worker.skipped[column] = same && !key;
        // A block unchanged since it was last coded has its code already, unless it kept the
        // previous picture then.
        if (!same || (key && codeBytes_[rowBlock + column] == 0)) {
          worker.pending[pending++] = column;
        }
      }
      Pixel* shown = shown_.data() + static_cast<std::size_t>(by) * kBlockSide * width_;
      worker.coder.CodeBlocks(rows, layout_.width,
                              std::span<const std::uint32_t>(worker.pending.data(), pending), shown,
                              width_, key, codes_.data() + rowBlock * Coder::kMaxCodeBytes,
                              codeBytes_.data() + rowBlock);
      for (std::uint32_t column = 0; column < blocksWide_; ++column) {
        const std::size_t n = codeBytes_[rowBlock + column];
        if (worker.skipped[column] != 0 || n == 0) {
          skip(1);
          continue;
        }
        if (coded) {
          PutSkips(o, skipped);
        } else {
          band.leadingSkips = skipped;
          skipped = 0;
          coded = true;
        }
        // A copy of fixed length is a few moves where one of n bytes is a call. It stays inside
        // the band's bytes: the blocks before this one took at most their share.
        std::memcpy(o, codes_.data() + (rowBlock + column) * Coder::kMaxCodeBytes,
                    Coder::kMaxCodeBytes);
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

  // The input bytes of one row of a block.
  static constexpr std::size_t kBlockRowBytes = kBlockSide * Coder::kInputPixelBytes;

  // The input bytes of the block whose left column is x, in each of its rows: the whole block's
  // unless the picture ends inside it.
  std::size_t BlockBytes(std::uint32_t x) const {
    return static_cast<std::size_t>(std::min(kBlockSide, layout_.width - x)) *
           Coder::kInputPixelBytes;
  }

  static constexpr std::size_t kWordBits = 64;

  // Whether any of bits [first, first + count) is set, count being at most a block row's bytes.
  static bool AnyBit(const std::uint64_t* bits, std::size_t first, std::size_t count) {
    static_assert(kBlockRowBytes < kWordBits);
    const std::size_t word = first / kWordBits;
    const std::size_t shift = first % kWordBits;
    std::uint64_t v = bits[word] >> shift;
    if (shift + count > kWordBits) {
      v |= bits[word + 1] << (kWordBits - shift);
    }
    return (v & ((std::uint64_t{1} << count) - 1)) != 0;
  }

  // Compares the block row's input rows with the previous frame's and makes those the same in
  // the same pass, a vector at a time, storing only the vectors that differ: bit i of `changed`
  // is set where byte i of some row differed. A picture where every block changes is read once
  // this way, where a comparison of each block and a copy of the changed ones read it twice. The
  // four rows go side by side, so that the memory is asked for all of them at once.
  void CompareAndKeep(const std::uint8_t* const rows[kBlockSide],
                      std::uint8_t* const previousRows[kBlockSide], std::uint64_t* changed) const {
    const std::size_t words = (rowBytes_ + kWordBits - 1) / kWordBits;
    std::fill(changed, changed + words, std::uint64_t{0});
    std::size_t i = 0;
#if defined(__SSE2__)
    // Four vectors of 16 bytes of each row, one word of bits.
    static constexpr std::size_t kVector = sizeof(__m128i);
    for (; i + kWordBits <= rowBytes_; i += kWordBits) {
      std::uint64_t differ = 0;
      for (unsigned r = 0; r < kBlockSide; ++r) {
        for (unsigned k = 0; k < kWordBits / kVector; ++k) {
          const auto* at = reinterpret_cast<const __m128i*>(rows[r] + i + k * kVector);
          auto* keep = reinterpret_cast<__m128i*>(previousRows[r] + i + k * kVector);
          const __m128i now = _mm_loadu_si128(at);
          const auto same = static_cast<std::uint64_t>(
              _mm_movemask_epi8(_mm_cmpeq_epi8(now, _mm_loadu_si128(keep))));
          if (same != 0xFFFF) {
            _mm_storeu_si128(keep, now);
          }
          differ |= (~same & 0xFFFF) << (k * kVector);
        }
      }
      changed[i / kWordBits] = differ;
    }
#endif
    for (unsigned r = 0; r < kBlockSide; ++r) {
      const std::uint8_t* row = rows[r];
      std::uint8_t* previous = previousRows[r];
      for (std::size_t j = i; j < rowBytes_; ++j) {
        if (row[j] != previous[j]) {
          changed[j / kWordBits] |= std::uint64_t{1} << (j % kWordBits);
          previous[j] = row[j];
        }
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
  std::vector<Worker> workers_; // one per thread, the caller's first
  bool hasPrevious_ = false;
  Helpers helpers_; // last: its threads stop before what they code with goes
};

} // namespace avifile::codecs::video1::encoder
