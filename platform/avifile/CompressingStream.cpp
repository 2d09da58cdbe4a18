#include "avifile/KeyFrames.h"
#include "avifile/Streams.h"

#include <atomic>
#include <condition_variable>
#include <optional>
#include <span>
#include <stdexcept>
#include <thread>

namespace avifile::streams {

namespace {

using RowSpans = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// Encodes the frames written to it and writes them to the stream below: each before its write
// returns, or, pipelined (Pipeline), on a coder thread of the stream's own while the caller makes
// the next frame. A pipelined stream holds `depth` frames, queued with the sound that waited for
// each; a frame that finds them all taken takes the place of the newest one not yet being coded,
// which becomes a repeat (counted in Dropped), so that the newest picture always reaches the
// file. A failure of the coder thread comes back from the next write, or from Pipeline(0).
class CompressingStream final : public IAVIStream {
public:
  CompressingStream(WriteStream* target, const codecs::Codec& codec, FOURCC handler,
                    const AVICOMPRESSOPTIONS& options, std::vector<std::uint8_t> presetFormat)
      : target_(target), codec_(codec), handler_(handler), presetFormat_(std::move(presetFormat)) {
    ++target_->refs;
    if (options.dwFlags & AVICOMPRESSF_KEYFRAMES)
      keyEvery_ = options.dwKeyFrameEvery;
    if (options.dwQuality <= kMaxQuality)
      settings_.quality = options.dwQuality;
    if (options.dwFlags & AVICOMPRESSF_DATARATE)
      settings_.bytesPerSecond = options.dwBytesPerSecond;
    if (options.lpParms && options.cbParms > 0)
      settings_.parameters.assign(static_cast<const char*>(options.lpParms), options.cbParms);
  }
  ~CompressingStream() override {
    StopCoder();
    Release(target_);
  }

  HRESULT Info(AVISTREAMINFO& info) override { return target_->Info(info); }

  HRESULT SetFormat(LONG, const void* format, std::size_t size) override {
    Drain();
    codecs::VideoFormat input = ParseFormat(format, size);
    const auto* bytes = static_cast<const std::uint8_t*>(format);
    std::vector<std::uint8_t> wanted(bytes, bytes + size);
    if (encoder_ && target_->Started()) {
      if (wanted == inputBytes_)
        return AVIERR_OK;
      return Fail(AVIERR_UNSUPPORTED, "the format cannot change after the first frame");
    }
    if (!codec_.Accepts(input))
      return Fail(AVIERR_CANTCOMPRESS,
                  "the codec '" + avifile::FccText(codec_.Handler()) + "' cannot take " +
                      std::to_string(input.header.biBitCount) + "-bit frames of this kind");
    AVISTREAMINFO info{};
    if (target_->Info(info) == AVIERR_OK) {
      settings_.rate = info.dwRate;
      settings_.scale = info.dwScale;
    }
    std::unique_ptr<codecs::Encoder> encoder;
    try {
      encoder = codec_.MakeEncoder(input, settings_);
    } catch (const std::exception& e) {
      return Fail(AVIERR_CANTCOMPRESS, std::string("the codec refuses the format: ") + e.what());
    }
    std::vector<std::uint8_t> coded = encoder->OutputFormat().Bytes();
    // The header keeps the code the options asked for ("dib " stays "dib ").
    target_->SetCoded(handler_, settings_.quality);
    HRESULT result = target_->SetFormat(0, coded.data(), coded.size());
    if (result != AVIERR_OK)
      return result;
    encoder_ = std::move(encoder);
    inputBytes_ = std::move(wanted);
    frameSize_ = FrameSize(input.header);
    // Bottom-up rows are already what "DIB " stores: they go to the file as they are.
    storedAsGiven_ = codec_.Handler() == kDib && input.header.biHeight > 0;
    return AVIERR_OK;
  }

  HRESULT Write(LONG start, LONG samples, const void* data, std::size_t size, DWORD flags,
                LONG& bytesWritten) override {
    auto changedRows = std::exchange(changedRows_, std::nullopt);
    if (samples != 1)
      return Fail(AVIERR_BADPARAM, "a video stream takes one frame per write");
    if (HRESULT result = Ready(size == 0 ? frameSize_ : size, "frame"); result != AVIERR_OK)
      return result;
    if (coder_.joinable())
      return Queue(start, static_cast<const std::uint8_t*>(data), size, flags,
                   std::move(changedRows), bytesWritten);
    if (HRESULT result = Place(start, target_->Length(), size); result != AVIERR_OK)
      return result;
    return Put(start, size == 0 ? nullptr : static_cast<const std::uint8_t*>(data), flags,
               std::move(changedRows), nullptr, bytesWritten);
  }

  void ChangedRows(RowSpans rows) override { changedRows_ = std::move(rows); }

  std::string CodecNotes() override {
    Drain();
    return encoder_ ? encoder_->Notes() : std::string();
  }

  HRESULT Prime(const void* data, std::size_t size) override {
    Drain();
    changedRows_.reset();
    if (HRESULT result = Ready(size, "picture"); result != AVIERR_OK)
      return result;
    // The encoder now holds a picture the file does not have: the next frame stands alone.
    needKey_ = true;
    if (storedAsGiven_)
      return AVIERR_OK;
    try {
      // Into the chunk buffer, which so grows to a key frame's size before the first frame.
      encoder_->Encode(std::span(static_cast<const std::uint8_t*>(data), frameSize_), true, coded_);
    } catch (const std::exception& e) {
      return Fail(AVIERR_COMPRESSOR, std::string("the codec failed: ") + e.what());
    }
    return AVIERR_OK;
  }

  std::vector<std::uint8_t> Format() override { return inputBytes_; }
  LONG Length() override {
    if (coder_.joinable()) {
      std::lock_guard lock(mutex_);
      return queued_;
    }
    return target_->Length();
  }
  HRESULT SetRate(DWORD rate, DWORD scale) override { return target_->SetRate(rate, scale); }

  // Codes on a thread of its own with `depth` frames queued (2 to kMaxDepth), or, with 0, waits
  // for the frames queued, ends the thread and codes each frame before its write returns again;
  // gives the coder thread's failure, if it had one that no write returned.
  HRESULT Pipeline(int depth) {
    if (depth != 0 && (depth < 2 || depth > kMaxDepth))
      return Fail(AVIERR_BADPARAM, "a pipeline holds 2 to " + std::to_string(kMaxDepth) +
                                       " frames, not " + std::to_string(depth));
    const LONG length = Length();
    StopCoder();
    std::optional<CoderFailure> failure = std::exchange(failure_, std::nullopt);
    if (depth > 0) {
      buffers_.resize(std::size_t(depth));
      free_.clear();
      free_.reserve(buffers_.size());
      for (std::size_t k = 0; k < buffers_.size(); ++k)
        free_.push_back(int(k));
      jobs_.resize(std::size_t(depth) + kQueuedRepeats);
      head_ = 0;
      queued_ = length;
      // What failed is told once; the stream goes on from the frames that reached the file.
      if (failure)
        queued_ = target_->Length();
      coder_ = std::thread([this] { Code(); });
    }
    if (failure && !failure->told)
      return Fail(failure->code, failure->message);
    return AVIERR_OK;
  }

  // The position of the last key frame coded, -1 before the first; frames still queued are not
  // counted yet.
  LONG LastKey() const { return LONG(lastKey_.load()); }

  // The frames that became repeats because the queue was full.
  LONG Dropped() {
    std::lock_guard lock(mutex_);
    return dropped_;
  }

private:
  // The most frames a pipeline holds, and the repeats queued besides them (which cost the coder
  // only a write): a caller that gets this far ahead waits for the coder.
  static constexpr int kMaxDepth = 16;
  static constexpr std::size_t kQueuedRepeats = 64;

  struct CoderFailure {
    HRESULT code;
    std::string message;
    bool told = false; // a write returned it
  };
  static HRESULT Told(CoderFailure& failure) {
    failure.told = true;
    return Fail(failure.code, failure.message);
  }
  // A frame waiting for the coder thread: a picture in buffers_[buffer], or a repeat (-1).
  struct Job {
    LONG position = 0;
    int buffer = -1;
    DWORD flags = 0;
    std::optional<RowSpans> rows;
    std::vector<std::uint8_t> sound; // what waited for this frame
    bool started = false;            // the coder thread has it
  };

  // The encoder, made from the options' format if none was set, and a `what` of `size` bytes
  // that holds a whole frame.
  HRESULT Ready(std::size_t size, const char* what) {
    if (!encoder_ && !presetFormat_.empty()) {
      HRESULT result = SetFormat(0, presetFormat_.data(), presetFormat_.size());
      if (result != AVIERR_OK)
        return result;
    }
    if (!encoder_)
      return Fail(AVIERR_NOTFORMATTED, std::string("no format was set before the first ") + what);
    if (size < frameSize_)
      return Fail(AVIERR_BADSIZE, std::string("a ") + what + " of " + std::to_string(size) +
                                      " bytes where " + std::to_string(frameSize_) + " are needed");
    return AVIERR_OK;
  }

  // Where a frame of `size` bytes written at `start` (-1: next) goes, `next` being the position
  // after the last one written or queued: never before it, and a repeat never first.
  static HRESULT Place(LONG& start, LONG next, std::size_t size) {
    if (start < 0)
      start = next;
    if (start < next)
      return Fail(AVIERR_BADPARAM, "frame " + std::to_string(start) + " was already written");
    if (size == 0 && start == 0)
      return Fail(AVIERR_BADPARAM, "the first frame has no picture to repeat");
    return AVIERR_OK;
  }

  // Codes the picture at `start` (null: a repeat of the one before, as an empty chunk that the
  // codec never sees; a key frame due now comes with the next picture) and writes it, with
  // `sound` when the frame was queued.
  HRESULT Put(LONG start, const std::uint8_t* picture, DWORD flags, std::optional<RowSpans> rows,
              std::vector<std::uint8_t>* sound, LONG& bytesWritten) {
    if (!picture)
      return Store(start, {}, 0, sound, bytesWritten);
    bool forceKey =
        needKey_ || (flags & AVIIF_KEYFRAME) || avifile::KeyFrameDue(start, lastKey_, keyEvery_);
    const std::span frame(picture, frameSize_);
    bool key = true;
    std::span<const std::uint8_t> stored = frame;
    if (!storedAsGiven_) {
      try {
        if (rows)
          encoder_->ChangedRows(std::move(*rows));
        key = encoder_->Encode(frame, forceKey, coded_);
      } catch (const std::exception& e) {
        needKey_ = true;
        return Fail(AVIERR_COMPRESSOR, std::string("the codec failed: ") + e.what());
      }
      stored = coded_;
    }
    HRESULT result;
    try {
      result = Store(start, stored, key ? AVIIF_KEYFRAME : 0, sound, bytesWritten);
    } catch (...) {
      needKey_ = true; // the encoder moved on to a frame the file does not have
      throw;
    }
    if (result != AVIERR_OK) {
      needKey_ = true;
      return result;
    }
    needKey_ = false;
    if (key)
      lastKey_ = start;
    return AVIERR_OK;
  }

  HRESULT Store(LONG start, std::span<const std::uint8_t> chunk, DWORD flags,
                std::vector<std::uint8_t>* sound, LONG& bytesWritten) {
    if (!sound)
      return target_->Write(start, 1, chunk.data(), chunk.size(), flags, bytesWritten);
    HRESULT result = target_->WriteQueued(start, chunk.data(), chunk.size(), flags, *sound);
    if (result == AVIERR_OK)
      bytesWritten = LONG(chunk.size());
    return result;
  }

  // A frame for the coder thread, taken in order with the sound written before it.
  HRESULT Queue(LONG start, const std::uint8_t* picture, std::size_t size, DWORD flags,
                std::optional<RowSpans> rows, LONG& bytesWritten) {
    std::lock_guard writing(writing_);
    std::unique_lock lock(mutex_);
    if (failure_)
      return Told(*failure_);
    if (HRESULT result = Place(start, queued_, size); result != AVIERR_OK)
      return result;
    changed_.wait(lock, [&] { return count_ < jobs_.size() || failure_; });
    if (failure_)
      return Told(*failure_);
    int buffer = -1;
    if (size > 0) {
      if (!free_.empty()) {
        buffer = free_.back();
        free_.pop_back();
      } else {
        buffer = Supplant(flags, rows);
      }
      // The buffer is in no job: filled without the lock while the coder goes on.
      lock.unlock();
      std::vector<std::uint8_t>& pixels = buffers_[std::size_t(buffer)];
      if (pixels.size() != frameSize_)
        pixels.resize(frameSize_);
      std::memcpy(pixels.data(), picture, frameSize_);
      lock.lock();
      if (failure_) {
        free_.push_back(buffer);
        return Told(*failure_);
      }
    }
    Job& job = jobs_[(head_ + count_) % jobs_.size()];
    job.position = start;
    job.buffer = buffer;
    job.flags = flags;
    job.rows = std::move(rows);
    job.started = false;
    target_->TakeSound(job.sound);
    ++count_;
    queued_ = start + 1;
    lock.unlock();
    work_.notify_one();
    bytesWritten = static_cast<LONG>(size);
    return AVIERR_OK;
  }

  // Makes the newest picture that waits a repeat and gives its buffer to the picture after it:
  // `flags` take its key-frame request, and `rows`, which were changes from it, become changes
  // from the picture before it (both sets, or none when either was none).
  int Supplant(DWORD& flags, std::optional<RowSpans>& rows) {
    for (std::size_t k = count_; k-- > 0;) {
      Job& job = jobs_[(head_ + k) % jobs_.size()];
      if (job.buffer < 0 || job.started)
        continue;
      const int buffer = std::exchange(job.buffer, -1);
      flags |= job.flags;
      if (rows && job.rows)
        rows->insert(rows->end(), job.rows->begin(), job.rows->end());
      else
        rows.reset();
      job.rows.reset();
      ++dropped_;
      return buffer;
    }
    // Two buffers or more, and the coder thread has one picture at most.
    throw Error(AVIERR_INTERNAL, "the pipeline has no picture to give up");
  }

  // The coder thread: codes and writes what is queued, in order, until stopped and drained.
  void Code() {
    std::unique_lock lock(mutex_);
    for (;;) {
      work_.wait(lock, [&] { return count_ > 0 || stopping_; });
      if (count_ == 0)
        return;
      Job& job = jobs_[head_];
      job.started = true;
      lock.unlock();
      std::optional<CoderFailure> failure;
      HRESULT result = Guard([&] {
        LONG written = 0;
        const std::uint8_t* picture =
            job.buffer >= 0 ? buffers_[std::size_t(job.buffer)].data() : nullptr;
        return Put(job.position, picture, job.flags, std::move(job.rows), &job.sound, written);
      });
      if (result != AVIERR_OK)
        failure = CoderFailure{result, LastError()};
      lock.lock();
      // A failure ends the frames after it too: the file keeps those before.
      for (std::size_t n = failure ? count_ : 1; n > 0; --n) {
        Job& done = jobs_[head_];
        if (done.buffer >= 0)
          free_.push_back(std::exchange(done.buffer, -1));
        done.rows.reset();
        done.sound.clear();
        head_ = (head_ + 1) % jobs_.size();
        --count_;
      }
      if (failure)
        failure_ = std::move(failure);
      changed_.notify_all();
    }
  }

  // Waits until the coder thread has written every frame queued.
  void Drain() {
    if (!coder_.joinable())
      return;
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return count_ == 0; });
  }

  void StopCoder() {
    if (!coder_.joinable())
      return;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    work_.notify_one();
    coder_.join();
    stopping_ = false;
  }

  WriteStream* target_;
  const codecs::Codec& codec_;
  FOURCC handler_;
  std::vector<std::uint8_t> presetFormat_;
  codecs::EncodeSettings settings_;
  DWORD keyEvery_ = 0;
  std::unique_ptr<codecs::Encoder> encoder_;
  // The rows the next frame may change, when the writer said.
  std::optional<RowSpans> changedRows_;
  std::vector<std::uint8_t> inputBytes_;
  std::size_t frameSize_ = 0;
  bool storedAsGiven_ = false;
  std::vector<std::uint8_t> coded_;
  // Written by the thread that codes; read by the writer's (LastKey).
  std::atomic<std::int64_t> lastKey_ = -1;
  bool needKey_ = false;

  // The pipeline. The coder thread owns the encoder and the state above while it runs; mutex_
  // guards what follows but the buffers' pixels, which belong to whoever holds them.
  std::thread coder_;
  std::mutex writing_; // one write at a time
  std::mutex mutex_;
  std::condition_variable work_;    // something for the coder thread
  std::condition_variable changed_; // a frame left the queue
  std::vector<std::vector<std::uint8_t>> buffers_;
  std::vector<int> free_;
  std::vector<Job> jobs_; // a ring of count_ jobs from head_
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  LONG queued_ = 0; // the position after the last frame queued
  LONG dropped_ = 0;
  bool stopping_ = false;
  std::optional<CoderFailure> failure_;
};

} // namespace

IAVIStream* MakeCompressingStream(WriteStream* target, const codecs::Codec& codec, FOURCC handler,
                                  const AVICOMPRESSOPTIONS& options,
                                  std::vector<std::uint8_t> presetFormat) {
  return new CompressingStream(target, codec, handler, options, std::move(presetFormat));
}

bool IsCompressingStream(IAVIStream* stream) {
  return dynamic_cast<CompressingStream*>(stream) != nullptr;
}

HRESULT PipelineOf(IAVIStream* stream, int depth) {
  return dynamic_cast<CompressingStream&>(*stream).Pipeline(depth);
}

LONG LastKeyOf(IAVIStream* stream) {
  auto* compressing = dynamic_cast<CompressingStream*>(stream);
  return compressing ? compressing->LastKey() : -1;
}

LONG DroppedOf(IAVIStream* stream) {
  auto* compressing = dynamic_cast<CompressingStream*>(stream);
  return compressing ? compressing->Dropped() : 0;
}

} // namespace avifile::streams
