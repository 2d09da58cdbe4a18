#include "avifile/AVIFile.h"

#include "avifile/Error.h"
#include "avifile/KeyFrames.h"
#include "avifile/Reader.h"
#include "avifile/Save.h"
#include "avifile/Writer.h"
#include "avifile/codecs/Codec.h"
#include "win32/DibStride.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

using avifile::Error;
namespace codecs = avifile::codecs;

namespace {

constexpr FOURCC kDib = avifile::Fcc("DIB ");
using codecs::kMaxQuality;
constexpr UINT kKnownModes = OF_WRITE | OF_READWRITE | OF_SHARE_DENY_NONE | OF_SHARE_DENY_READ |
                             OF_SHARE_DENY_WRITE | OF_SHARE_EXCLUSIVE | OF_CREATE;

// The bits of a mode that give its share mode.
constexpr UINT kShareModes = 0x0070;

thread_local std::string lastError;
std::mutex dialogMutex;
AVISaveOptionsDialog installedDialog;

// Runs one entry point: exceptions become codes, and the message is kept for AVIFileLastError.
template <class F> HRESULT Guard(F&& body) {
  try {
    HRESULT result = body();
    if (result == AVIERR_OK)
      lastError.clear();
    return result;
  } catch (const Error& e) {
    lastError = e.what();
    return e.Code();
  } catch (const std::bad_alloc&) {
    lastError = "out of memory";
    return AVIERR_MEMORY;
  } catch (const std::exception& e) {
    lastError = e.what();
    return AVIERR_ERROR;
  }
}

HRESULT Fail(HRESULT code, std::string message) {
  lastError = std::move(message);
  return code;
}

codecs::VideoFormat ParseFormat(const void* bytes, std::size_t size) {
  if (!bytes || size < sizeof(BITMAPINFOHEADER))
    throw Error(AVIERR_BADFORMAT, "a video format needs a 40-byte BITMAPINFOHEADER");
  try {
    return codecs::VideoFormat::FromBytes(std::span(static_cast<const std::uint8_t*>(bytes), size));
  } catch (const std::exception& e) {
    throw Error(AVIERR_BADFORMAT, std::string("bad video format: ") + e.what());
  }
}

// The size of one frame of an uncompressed format, or its biSizeImage.
std::size_t FrameSize(const BITMAPINFOHEADER& h) {
  if (h.biCompression != BI_RGB && h.biCompression != BI_BITFIELDS)
    return h.biSizeImage;
  std::size_t stride = win32::DibStride(h.biWidth, h.biBitCount);
  return stride * static_cast<std::size_t>(std::abs(static_cast<std::int64_t>(h.biHeight)));
}

std::int16_t Clamp16(LONG v) {
  return static_cast<std::int16_t>(std::clamp<LONG>(v, -32768, 32767));
}

std::string NameOf(const AVISTREAMINFO& info) {
  return std::string(info.szName, strnlen(info.szName, sizeof info.szName));
}

// The stream description that AVIStreamInfo gives of a stream read from a file.
AVISTREAMINFO InfoOf(const avifile::StreamInfo& s, DWORD length, DWORD largest) {
  AVISTREAMINFO info{};
  info.fccType = s.type;
  info.fccHandler = s.handler;
  info.dwFlags = s.flags;
  info.wPriority = s.priority;
  info.wLanguage = s.language;
  info.dwScale = s.scale;
  info.dwRate = s.rate;
  info.dwStart = s.start;
  info.dwLength = length;
  info.dwInitialFrames = s.initialFrames;
  info.dwSuggestedBufferSize = std::max(s.suggestedBufferSize, largest);
  info.dwQuality = s.quality;
  info.dwSampleSize = s.sampleSize;
  info.rcFrame = {s.frame[0], s.frame[1], s.frame[2], s.frame[3]};
  std::size_t n = std::min(s.name.size(), sizeof info.szName - 1);
  std::memcpy(info.szName, s.name.data(), n);
  return info;
}

DWORD Largest(const std::vector<avifile::Frame>& chunks) {
  DWORD largest = 0;
  for (const avifile::Frame& c : chunks)
    largest = std::max(largest, c.size);
  return largest;
}

} // namespace

// Both interfaces count references; the last release deletes the object.
struct IAVIStream {
  virtual ~IAVIStream() = default;
  std::atomic<ULONG> refs{1};

  virtual HRESULT Info(AVISTREAMINFO& info) = 0;
  virtual HRESULT SetFormat(LONG pos, const void* format, std::size_t size) = 0;
  virtual HRESULT Write(LONG start, LONG samples, const void* data, std::size_t size, DWORD flags,
                        LONG& bytesWritten) = 0;
  virtual std::vector<std::uint8_t> Format() = 0;
  virtual LONG Length() = 0;
  virtual HRESULT Read(LONG, LONG, void*, LONG, LONG&, LONG&) {
    return Fail(AVIERR_UNSUPPORTED, "the stream is being written, not read");
  }
  virtual bool IsKeyFrame(LONG) { return false; }
  virtual HRESULT Prime(const void*, std::size_t) { return AVIERR_OK; }
  virtual void ChangedRows(std::vector<std::pair<std::uint32_t, std::uint32_t>>) {}
  virtual std::string CodecNotes() { return {}; }
  virtual HRESULT SetRate(DWORD, DWORD) {
    return Fail(AVIERR_READONLY, "the stream is being read");
  }
};

struct IAVIFile {
  std::atomic<ULONG> refs{1};
  std::string path;
  // Held by the calls of a file being written, which a coder thread may make beside the caller's.
  std::mutex lock;

  // A file being written: one video stream whose description and format are kept here, so that
  // a stream handle can be released and fetched again.
  std::unique_ptr<avifile::Writer> writer;
  bool hasStream = false;
  AVISTREAMINFO info{};
  std::vector<std::uint8_t> format;
  bool coded = false; // a compressing stream set the handler and quality
  FOURCC codedHandler = 0;
  DWORD codedQuality = 0;
  IAVIStream* stream = nullptr; // the live handle, if any; it holds a reference to the file

  // Its sound stream, likewise, and the sound written to it that waits for the next video chunk.
  bool hasSound = false;
  AVISTREAMINFO soundInfo{};
  std::vector<std::uint8_t> soundFormat;
  std::vector<std::uint8_t> pendingSound;
  IAVIStream* soundStream = nullptr;

  // A file being read.
  std::unique_ptr<avifile::Reader> reader;

  ~IAVIFile() {
    if (writer && !writer->Finished()) {
      try {
        // A stream that got its format but no frame is still described in the file, and so is a
        // sound stream that got its format.
        if (hasStream && !format.empty() && !writer->HasStream()) {
          writer->SetStream(Header());
          if (hasSound && !soundFormat.empty())
            writer->SetSoundStream(SoundHeader());
        }
        if (!pendingSound.empty() && writer->HasSound())
          writer->WriteSound(pendingSound);
        writer->Finish();
      } catch (const std::exception& e) {
        lastError = e.what();
      }
    }
  }

  // Gives the writer the streams' headers, before the first chunk.
  void PrepareStreams() {
    if (hasSound && soundFormat.empty())
      throw Error(AVIERR_NOTFORMATTED, "the sound stream has no format");
    writer->SetStream(Header());
    if (hasSound)
      writer->SetSoundStream(SoundHeader());
  }

  avifile::SoundHeader SoundHeader() const {
    avifile::SoundHeader h;
    h.handler = soundInfo.fccHandler;
    h.flags = soundInfo.dwFlags;
    h.priority = soundInfo.wPriority;
    h.language = soundInfo.wLanguage;
    h.scale = soundInfo.dwScale;
    h.rate = soundInfo.dwRate;
    h.sampleSize = soundInfo.dwSampleSize;
    h.quality = soundInfo.dwQuality;
    h.suggestedBufferSize = soundInfo.dwSuggestedBufferSize;
    h.name = NameOf(soundInfo);
    h.format = soundFormat;
    return h;
  }

  avifile::StreamHeader Header() const {
    avifile::StreamHeader h;
    h.handler = coded ? codedHandler : info.fccHandler;
    h.flags = info.dwFlags;
    h.priority = info.wPriority;
    h.language = info.wLanguage;
    h.scale = info.dwScale;
    h.rate = info.dwRate;
    h.quality = coded ? codedQuality : info.dwQuality;
    h.suggestedBufferSize = info.dwSuggestedBufferSize;
    h.frame[0] = Clamp16(info.rcFrame.Left);
    h.frame[1] = Clamp16(info.rcFrame.Top);
    h.frame[2] = Clamp16(info.rcFrame.Right);
    h.frame[3] = Clamp16(info.rcFrame.Bottom);
    h.name = NameOf(info);
    h.format = format;
    return h;
  }
};

namespace {

// Drops a reference to a file or a stream; the last one deletes it. Returns the number left.
template <class T> ULONG Release(T* object) {
  const ULONG left = object->refs.fetch_sub(1) - 1;
  if (left == 0)
    delete object;
  return left;
}

// The stream of a file being written. Its calls and those of the sound stream hold the file's
// lock: a pipelined compressing stream writes from its coder thread.
class WriteStream final : public IAVIStream {
public:
  explicit WriteStream(IAVIFile* file) : file_(file) { ++file_->refs; }
  ~WriteStream() override {
    file_->stream = nullptr;
    Release(file_);
  }

  HRESULT Info(AVISTREAMINFO& info) override {
    std::lock_guard lock(file_->lock);
    info = file_->info;
    avifile::StreamHeader h = file_->Header();
    info.fccHandler = h.handler;
    info.dwQuality = h.quality;
    info.dwScale = h.scale;
    info.dwRate = h.rate;
    info.dwLength = file_->writer->Frames();
    info.dwSuggestedBufferSize = std::max(h.suggestedBufferSize, file_->writer->LargestFrame());
    return AVIERR_OK;
  }

  HRESULT SetFormat(LONG, const void* format, std::size_t size) override {
    ParseFormat(format, size);
    const auto* bytes = static_cast<const std::uint8_t*>(format);
    std::vector<std::uint8_t> wanted(bytes, bytes + size);
    std::lock_guard lock(file_->lock);
    if (file_->writer->Started()) {
      if (wanted == file_->format)
        return AVIERR_OK;
      return Fail(AVIERR_UNSUPPORTED, "the format cannot change after the first frame");
    }
    file_->format = std::move(wanted);
    return AVIERR_OK;
  }

  // The handler and quality of the compressing stream above this one.
  void SetCoded(FOURCC handler, DWORD quality) {
    std::lock_guard lock(file_->lock);
    file_->coded = true;
    file_->codedHandler = handler;
    file_->codedQuality = quality;
  }
  bool Started() const {
    std::lock_guard lock(file_->lock);
    return file_->writer->Started();
  }

  HRESULT SetRate(DWORD rate, DWORD scale) override {
    std::lock_guard lock(file_->lock);
    file_->info.dwRate = rate;
    file_->info.dwScale = scale;
    if (file_->writer->HasStream())
      file_->writer->SetRate(rate, scale);
    return AVIERR_OK;
  }

  HRESULT Write(LONG start, LONG samples, const void* data, std::size_t size, DWORD flags,
                LONG& bytesWritten) override {
    if (samples != 1)
      return Fail(AVIERR_BADPARAM, "a video stream takes one frame per write");
    std::lock_guard lock(file_->lock);
    HRESULT result = WriteWith(start, data, size, flags, file_->pendingSound);
    if (result == AVIERR_OK)
      bytesWritten = static_cast<LONG>(size);
    return result;
  }

  // Write with the sound that waited for this frame given rather than taken from the file, for
  // a frame that was queued: the sound written since belongs to later frames. Empties `sound`
  // once it is in the file.
  HRESULT WriteQueued(LONG start, const void* data, std::size_t size, DWORD flags,
                      std::vector<std::uint8_t>& sound) {
    std::lock_guard lock(file_->lock);
    return WriteWith(start, data, size, flags, sound);
  }

  // Hands the sound that waits for the next video chunk over to a frame being queued, in
  // exchange for `sound`'s (emptied) buffer.
  void TakeSound(std::vector<std::uint8_t>& sound) {
    sound.clear();
    std::lock_guard lock(file_->lock);
    std::swap(sound, file_->pendingSound);
  }

  std::vector<std::uint8_t> Format() override {
    std::lock_guard lock(file_->lock);
    return file_->format;
  }
  LONG Length() override {
    std::lock_guard lock(file_->lock);
    return static_cast<LONG>(file_->writer->Frames());
  }

private:
  HRESULT WriteWith(LONG start, const void* data, std::size_t size, DWORD flags,
                    std::vector<std::uint8_t>& sound) {
    avifile::Writer& writer = *file_->writer;
    if (file_->format.empty())
      return Fail(AVIERR_NOTFORMATTED, "no format was set before the first frame");
    const auto length = static_cast<LONG>(writer.Frames());
    if (start < 0)
      start = length;
    if (start < length)
      return Fail(AVIERR_BADPARAM, "frame " + std::to_string(start) + " was already written");
    if (!writer.HasStream())
      file_->PrepareStreams();
    // The sound that waits goes out with the first chunk written now.
    while (static_cast<LONG>(writer.Frames()) < start) {
      writer.WriteFrame({}, false, sound); // frames not given repeat the previous picture
      sound.clear();
    }
    writer.WriteFrame(std::span(static_cast<const std::uint8_t*>(data), size),
                      (flags & AVIIF_KEYFRAME) != 0, sound);
    sound.clear();
    return AVIERR_OK;
  }

  IAVIFile* file_;
};

// The sound stream of a file being written: what is written to it waits in the file for the next
// video chunk.
class SoundWriteStream final : public IAVIStream {
public:
  explicit SoundWriteStream(IAVIFile* file) : file_(file) { ++file_->refs; }
  ~SoundWriteStream() override {
    file_->soundStream = nullptr;
    Release(file_);
  }

  HRESULT Info(AVISTREAMINFO& info) override {
    std::lock_guard lock(file_->lock);
    info = file_->soundInfo;
    info.dwLength = static_cast<DWORD>(Blocks());
    return AVIERR_OK;
  }

  HRESULT SetFormat(LONG, const void* format, std::size_t size) override {
    if (size < avifile::wavefmt::kMinSize)
      return Fail(AVIERR_BADFORMAT, "a sound format needs a WAVEFORMATEX");
    const auto* bytes = static_cast<const std::uint8_t*>(format);
    std::vector<std::uint8_t> wanted(bytes, bytes + size);
    std::lock_guard lock(file_->lock);
    if (file_->writer->Started()) {
      if (wanted == file_->soundFormat)
        return AVIERR_OK;
      return Fail(AVIERR_UNSUPPORTED, "the format cannot change after the first frame");
    }
    file_->soundFormat = std::move(wanted);
    return AVIERR_OK;
  }

  HRESULT Write(LONG start, LONG samples, const void* data, std::size_t size, DWORD,
                LONG& bytesWritten) override {
    std::lock_guard lock(file_->lock);
    const AVISTREAMINFO& info = file_->soundInfo;
    if (file_->soundFormat.empty())
      return Fail(AVIERR_NOTFORMATTED, "no format was set before the first sound");
    if (file_->writer->Started() && !file_->writer->HasSound())
      return Fail(AVIERR_UNSUPPORTED, "the sound stream came after the file's first frame");
    if (start >= 0 && start != Blocks())
      return Fail(AVIERR_BADPARAM, "sound is appended at block " + std::to_string(Blocks()) +
                                       ", not " + std::to_string(start));
    if (info.dwSampleSize > 0 ? size != std::uint64_t{info.dwSampleSize} * std::uint64_t(samples)
                              : samples != 1)
      return Fail(AVIERR_BADSIZE, std::to_string(size) + " bytes are not " +
                                      std::to_string(samples) + " samples of the stream");
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    if (info.dwSampleSize > 0) {
      file_->pendingSound.insert(file_->pendingSound.end(), bytes, bytes + size);
    } else {
      // A unit (an MP3 frame) is a chunk of its own: it cannot wait to be joined to the next.
      if (!file_->writer->HasStream()) {
        if (file_->format.empty())
          return Fail(AVIERR_NOTFORMATTED, "sound without a sample size needs the video format");
        file_->PrepareStreams();
      }
      file_->writer->WriteSound(std::span(bytes, size));
    }
    bytesWritten = static_cast<LONG>(size);
    return AVIERR_OK;
  }

  std::vector<std::uint8_t> Format() override {
    std::lock_guard lock(file_->lock);
    return file_->soundFormat;
  }
  HRESULT SetRate(DWORD, DWORD) override {
    return Fail(AVIERR_UNSUPPORTED, "the rate of a sound stream is set when it is created");
  }
  LONG Length() override {
    std::lock_guard lock(file_->lock);
    return Blocks();
  }

private:
  LONG Blocks() const {
    const DWORD sampleSize = file_->soundInfo.dwSampleSize;
    return static_cast<LONG>(file_->writer->SoundLength() +
                             (sampleSize > 0 ? file_->pendingSound.size() / sampleSize : 0));
  }

  IAVIFile* file_;
};

// The sound stream of a file being read.
class SoundReadStream final : public IAVIStream {
public:
  explicit SoundReadStream(IAVIFile* file) : file_(file) {
    ++file_->refs;
    // Where each chunk starts in the stream's bytes, to find a block.
    std::uint64_t at = 0;
    for (const avifile::Frame& c : file_->reader->SoundChunks()) {
      starts_.push_back(at);
      at += c.size;
    }
  }
  ~SoundReadStream() override { Release(file_); }

  const avifile::Reader& Reader() const { return *file_->reader; }

  HRESULT Info(AVISTREAMINFO& info) override {
    const avifile::Reader& reader = *file_->reader;
    info = InfoOf(reader.Sound(), static_cast<DWORD>(Length()), Largest(reader.SoundChunks()));
    return AVIERR_OK;
  }
  HRESULT SetFormat(LONG, const void*, std::size_t) override {
    return Fail(AVIERR_READONLY, "the stream is being read");
  }
  HRESULT Write(LONG, LONG, const void*, std::size_t, DWORD, LONG&) override {
    return Fail(AVIERR_READONLY, "the stream is being read");
  }
  std::vector<std::uint8_t> Format() override { return file_->reader->Sound().format; }
  LONG Length() override {
    return static_cast<LONG>(std::min<std::uint64_t>(file_->reader->SoundLength(), 0x7fffffff));
  }
  bool IsKeyFrame(LONG pos) override { return pos >= 0 && pos < Length(); }

  HRESULT Read(LONG start, LONG samples, void* buffer, LONG size, LONG& bytes,
               LONG& samplesRead) override {
    const avifile::Reader& reader = *file_->reader;
    const std::uint32_t sampleSize = reader.Sound().sampleSize;
    if (start < 0 || start >= Length())
      return Fail(AVIERR_NODATA, "no sound at block " + std::to_string(start));
    if (sampleSize == 0) { // one unit, one chunk
      const auto n = static_cast<std::size_t>(start);
      bytes = static_cast<LONG>(reader.SoundChunks()[n].size);
      samplesRead = 1;
      if (!buffer)
        return AVIERR_OK;
      if (size < bytes)
        return Fail(AVIERR_BUFFERTOOSMALL,
                    "the buffer is smaller than sound chunk " + std::to_string(start));
      std::vector<std::uint8_t> chunk = reader.ReadSound(n);
      std::memcpy(buffer, chunk.data(), chunk.size());
      return AVIERR_OK;
    }
    std::int64_t count =
        std::min<std::int64_t>({samples, Length() - start, 0x7fffffff / sampleSize});
    if (buffer)
      count = std::min<std::int64_t>(count, std::max<LONG>(size, 0) / sampleSize);
    if (count == 0)
      return Fail(AVIERR_BUFFERTOOSMALL, "the buffer holds no whole block");
    bytes = static_cast<LONG>(count * sampleSize);
    samplesRead = static_cast<LONG>(count);
    if (!buffer)
      return AVIERR_OK;
    std::uint64_t from = std::uint64_t(start) * sampleSize;
    const std::uint64_t end = from + static_cast<std::uint64_t>(bytes);
    auto* out = static_cast<std::uint8_t*>(buffer);
    std::size_t k = static_cast<std::size_t>(
        std::upper_bound(starts_.begin(), starts_.end(), from) - starts_.begin() - 1);
    for (; from < end; ++k) {
      const std::uint64_t skip = from - starts_[k];
      const std::uint64_t take =
          std::min<std::uint64_t>(end - from, reader.SoundChunks()[k].size - skip);
      reader.Source().ReadAt(reader.SoundData(k) + skip,
                             std::span(out, static_cast<std::size_t>(take)));
      out += take;
      from += take;
    }
    return AVIERR_OK;
  }

private:
  IAVIFile* file_;
  std::vector<std::uint64_t> starts_;
};

// The video stream of a file being read.
class ReadStream final : public IAVIStream {
public:
  explicit ReadStream(IAVIFile* file) : file_(file) { ++file_->refs; }
  ~ReadStream() override { Release(file_); }

  const avifile::Reader& Reader() const { return *file_->reader; }

  HRESULT Info(AVISTREAMINFO& info) override {
    const avifile::Reader& reader = *file_->reader;
    info = InfoOf(reader.Video(), static_cast<DWORD>(reader.Frames().size()),
                  Largest(reader.Frames()));
    return AVIERR_OK;
  }

  HRESULT SetFormat(LONG, const void*, std::size_t) override {
    return Fail(AVIERR_READONLY, "the stream is being read");
  }
  HRESULT Write(LONG, LONG, const void*, std::size_t, DWORD, LONG&) override {
    return Fail(AVIERR_READONLY, "the stream is being read");
  }
  std::vector<std::uint8_t> Format() override { return file_->reader->Video().format; }
  LONG Length() override { return static_cast<LONG>(file_->reader->Frames().size()); }

  HRESULT Read(LONG start, LONG, void* buffer, LONG size, LONG& bytes, LONG& samplesRead) override {
    const auto& frames = file_->reader->Frames();
    if (start < 0 || static_cast<std::size_t>(start) >= frames.size())
      return Fail(AVIERR_NODATA, "no frame " + std::to_string(start));
    const avifile::Frame& f = frames[static_cast<std::size_t>(start)];
    bytes = static_cast<LONG>(f.size);
    samplesRead = 1;
    if (!buffer)
      return AVIERR_OK;
    if (size < 0 || static_cast<std::uint32_t>(size) < f.size)
      return Fail(AVIERR_BUFFERTOOSMALL,
                  "the buffer is smaller than frame " + std::to_string(start));
    file_->reader->ReadFrame(static_cast<std::size_t>(start),
                             std::span(static_cast<std::uint8_t*>(buffer), f.size));
    return AVIERR_OK;
  }

  bool IsKeyFrame(LONG pos) override {
    const auto& frames = file_->reader->Frames();
    return pos >= 0 && static_cast<std::size_t>(pos) < frames.size() &&
           frames[static_cast<std::size_t>(pos)].key;
  }

private:
  IAVIFile* file_;
};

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
    LONG length = target_->Length();
    if (start < 0)
      start = length;
    if (start < length)
      return Fail(AVIERR_BADPARAM, "frame " + std::to_string(start) + " was already written");
    if (size == 0 && start == 0)
      return Fail(AVIERR_BADPARAM, "the first frame has no picture to repeat");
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
    if (start < 0)
      start = queued_;
    if (start < queued_)
      return Fail(AVIERR_BADPARAM, "frame " + std::to_string(start) + " was already written");
    if (size == 0 && start == 0)
      return Fail(AVIERR_BADPARAM, "the first frame has no picture to repeat");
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
        failure = CoderFailure{result, lastError};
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
  std::int64_t lastKey_ = -1;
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

IAVIStream* StreamOf(IAVIFile* file) {
  if (file->stream) {
    ++file->stream->refs;
    return file->stream;
  }
  auto* stream = new WriteStream(file);
  file->stream = stream;
  return stream;
}

IAVIStream* SoundStreamOf(IAVIFile* file) {
  if (file->soundStream) {
    ++file->soundStream->refs;
    return file->soundStream;
  }
  auto* stream = new SoundWriteStream(file);
  file->soundStream = stream;
  return stream;
}

} // namespace

void AVIFileInit() {}

void AVIFileExit() {}

HRESULT AVIFileOpen(PAVIFILE* ppfile, LPCSTR szFile, UINT uMode, CLSID*) {
  if (ppfile)
    *ppfile = nullptr;
  return Guard([&]() -> HRESULT {
    if (!ppfile || !szFile || !*szFile)
      return Fail(AVIERR_BADPARAM, "no file or no place for the handle");
    if (uMode & ~kKnownModes)
      return Fail(AVIERR_BADFLAGS, "unknown open mode " + std::to_string(uMode));
    auto file = std::make_unique<IAVIFile>();
    file->path = szFile;
    if (uMode & OF_CREATE) {
      auto output =
          std::make_unique<avifile::OutputFile>(szFile, avifile::OutputFile::Mode::Replace);
      output->WriteBehind();
      file->writer = std::make_unique<avifile::Writer>(std::move(output));
    } else if (uMode & (OF_WRITE | OF_READWRITE)) {
      return Fail(AVIERR_UNSUPPORTED, "an existing AVI file can only be opened for reading");
    } else {
      // A share mode that keeps writers out locks the file being read (see FileLock).
      const UINT share = uMode & kShareModes;
      const avifile::FileLock lock = share == OF_SHARE_DENY_WRITE ? avifile::FileLock::Shared
                                     : share == OF_SHARE_EXCLUSIVE || share == OF_SHARE_DENY_READ
                                         ? avifile::FileLock::Exclusive
                                         : avifile::FileLock::None;
      file->reader =
          std::make_unique<avifile::Reader>(std::make_unique<avifile::InputFile>(szFile, lock));
    }
    *ppfile = file.release();
    return AVIERR_OK;
  });
}

ULONG AVIFileAddRef(PAVIFILE pfile) {
  return pfile ? ++pfile->refs : 0;
}

ULONG AVIFileRelease(PAVIFILE pfile) {
  return pfile ? Release(pfile) : 0;
}

HRESULT AVIFileCreateStream(PAVIFILE pfile, PAVISTREAM* ppavi, AVISTREAMINFO* psi) {
  if (ppavi)
    *ppavi = nullptr;
  return Guard([&]() -> HRESULT {
    if (!pfile)
      return Fail(AVIERR_BADHANDLE, "no file");
    if (!ppavi || !psi)
      return Fail(AVIERR_BADPARAM, "no stream description or no place for the handle");
    if (!pfile->writer)
      return Fail(AVIERR_READONLY, "'" + pfile->path + "' is open for reading");
    if (psi->fccType == streamtypeAUDIO) {
      if (pfile->hasSound)
        return Fail(AVIERR_UNSUPPORTED, "a written file holds one sound stream");
      if (pfile->writer->Started())
        return Fail(AVIERR_UNSUPPORTED, "the sound stream comes before the first frame");
      if (psi->dwScale == 0 || psi->dwRate == 0)
        return Fail(AVIERR_BADPARAM, "a sound stream needs dwRate and dwScale above 0");
      pfile->soundInfo = *psi;
      pfile->hasSound = true;
      *ppavi = SoundStreamOf(pfile);
      return AVIERR_OK;
    }
    if (psi->fccType != streamtypeVIDEO)
      return Fail(AVIERR_UNSUPPORTED, "only video and sound streams can be written");
    if (pfile->hasStream)
      return Fail(AVIERR_UNSUPPORTED, "a written file holds one video stream");
    pfile->info = *psi;
    pfile->hasStream = true;
    *ppavi = StreamOf(pfile);
    return AVIERR_OK;
  });
}

HRESULT AVIFileGetStream(PAVIFILE pfile, PAVISTREAM* ppavi, DWORD fccType, LONG lParam) {
  if (ppavi)
    *ppavi = nullptr;
  return Guard([&]() -> HRESULT {
    if (!pfile)
      return Fail(AVIERR_BADHANDLE, "no file");
    if (!ppavi)
      return Fail(AVIERR_BADPARAM, "no place for the handle");
    const bool sound = fccType == streamtypeAUDIO || (fccType == 0 && lParam == 1);
    if ((fccType != 0 && fccType != streamtypeVIDEO && fccType != streamtypeAUDIO) ||
        lParam != (fccType == 0 && sound ? 1 : 0))
      return Fail(AVIERR_NODATA, "only the first video and the first sound stream are offered");
    if (pfile->writer) {
      if (sound ? !pfile->hasSound : !pfile->hasStream)
        return Fail(AVIERR_NODATA,
                    std::string("the file has no ") + (sound ? "sound" : "video") + " stream yet");
      *ppavi = sound ? SoundStreamOf(pfile) : StreamOf(pfile);
      return AVIERR_OK;
    }
    if ((sound ? pfile->reader->SoundStream() : pfile->reader->VideoStream()) < 0)
      return Fail(AVIERR_NODATA,
                  "'" + pfile->path + "' has no " + (sound ? "sound" : "video") + " stream");
    if (sound)
      *ppavi = new SoundReadStream(pfile);
    else
      *ppavi = new ReadStream(pfile);
    return AVIERR_OK;
  });
}

ULONG AVIStreamAddRef(PAVISTREAM pavi) {
  return pavi ? ++pavi->refs : 0;
}

ULONG AVIStreamRelease(PAVISTREAM pavi) {
  return pavi ? Release(pavi) : 0;
}

HRESULT AVIStreamSetFormat(PAVISTREAM pavi, LONG lPos, const void* lpFormat, LONG cbFormat) {
  return Guard([&]() -> HRESULT {
    if (!pavi)
      return Fail(AVIERR_BADHANDLE, "no stream");
    if (!lpFormat || cbFormat <= 0)
      return Fail(AVIERR_BADPARAM, "no format");
    return pavi->SetFormat(lPos, lpFormat, static_cast<std::size_t>(cbFormat));
  });
}

HRESULT AVIStreamWrite(PAVISTREAM pavi, LONG lStart, LONG lSamples, const void* lpBuffer,
                       LONG cbBuffer, DWORD dwFlags, LONG* plSampWritten, LONG* plBytesWritten) {
  if (plSampWritten)
    *plSampWritten = 0;
  if (plBytesWritten)
    *plBytesWritten = 0;
  return Guard([&]() -> HRESULT {
    if (!pavi)
      return Fail(AVIERR_BADHANDLE, "no stream");
    if (lSamples < 1)
      return Fail(AVIERR_BADPARAM, "no samples to write");
    if (cbBuffer < 0 || (!lpBuffer && cbBuffer > 0))
      return Fail(AVIERR_BADPARAM, "no frame data");
    LONG bytes = 0;
    HRESULT result =
        pavi->Write(lStart, lSamples, lpBuffer, static_cast<std::size_t>(cbBuffer), dwFlags, bytes);
    if (result == AVIERR_OK) {
      if (plSampWritten)
        *plSampWritten = lSamples;
      if (plBytesWritten)
        *plBytesWritten = bytes;
    }
    return result;
  });
}

HRESULT AVIStreamPrime(PAVISTREAM pavi, const void* lpBuffer, LONG cbBuffer) {
  return Guard([&]() -> HRESULT {
    if (!pavi)
      return Fail(AVIERR_BADHANDLE, "no stream");
    if (cbBuffer < 0 || (!lpBuffer && cbBuffer > 0))
      return Fail(AVIERR_BADPARAM, "no picture");
    return pavi->Prime(lpBuffer, static_cast<std::size_t>(cbBuffer));
  });
}

HRESULT AVIStreamPipeline(PAVISTREAM pavi, int depth) {
  return Guard([&]() -> HRESULT {
    if (!pavi)
      return Fail(AVIERR_BADHANDLE, "no stream");
    auto* stream = dynamic_cast<CompressingStream*>(pavi);
    if (!stream)
      return Fail(AVIERR_UNSUPPORTED, "only a compressing stream codes on a thread of its own");
    return stream->Pipeline(depth);
  });
}

LONG AVIStreamDropped(PAVISTREAM pavi) {
  auto* stream = dynamic_cast<CompressingStream*>(pavi);
  return stream ? stream->Dropped() : 0;
}

std::string AVIStreamCodecNotes(PAVISTREAM pavi) {
  return pavi ? pavi->CodecNotes() : std::string();
}

HRESULT AVIStreamChangedRows(PAVISTREAM pavi, const std::vector<std::pair<LONG, LONG>>& rows) {
  return Guard([&]() -> HRESULT {
    if (!pavi)
      return Fail(AVIERR_BADHANDLE, "no stream");
    std::vector<std::pair<std::uint32_t, std::uint32_t>> spans;
    for (const auto& [first, second] : rows) {
      if (first < 0 || second < first)
        return Fail(AVIERR_BADPARAM, "rows " + std::to_string(first) + " to " +
                                         std::to_string(second) + " are no rows of a picture");
      spans.emplace_back(std::uint32_t(first), std::uint32_t(second));
    }
    pavi->ChangedRows(std::move(spans));
    return AVIERR_OK;
  });
}

HRESULT AVIMakeCompressedStream(PAVISTREAM* ppsCompressed, PAVISTREAM psSource,
                                AVICOMPRESSOPTIONS* lpOptions, CLSID*) {
  if (ppsCompressed)
    *ppsCompressed = nullptr;
  return Guard([&]() -> HRESULT {
    if (!psSource)
      return Fail(AVIERR_BADHANDLE, "no source stream");
    if (!ppsCompressed || !lpOptions)
      return Fail(AVIERR_BADPARAM, "no options or no place for the handle");
    auto* target = dynamic_cast<WriteStream*>(psSource);
    if (!target)
      return Fail(AVIERR_UNSUPPORTED, "frames are compressed into a stream being written");
    if (target->Started())
      return Fail(AVIERR_UNSUPPORTED, "the stream has frames already");
    if (lpOptions->fccType != 0 && lpOptions->fccType != streamtypeVIDEO)
      return Fail(AVIERR_UNSUPPORTED, "only video streams are compressed");
    FOURCC handler = lpOptions->fccHandler != 0 ? lpOptions->fccHandler : kDib;
    const codecs::Codec* codec = codecs::FindCodec(handler);
    if (!codec)
      return Fail(AVIERR_NOCOMPRESSOR, "no codec '" + avifile::FccText(handler) + "'");
    // The input format, when the options give it, is checked now rather than at the first frame.
    std::vector<std::uint8_t> preset;
    if (lpOptions->lpFormat && lpOptions->cbFormat > 0) {
      codecs::VideoFormat input = ParseFormat(lpOptions->lpFormat, lpOptions->cbFormat);
      if (!codec->Accepts(input))
        return Fail(AVIERR_CANTCOMPRESS,
                    "the codec '" + avifile::FccText(codec->Handler()) + "' cannot take " +
                        std::to_string(input.header.biBitCount) + "-bit frames of this kind");
      const auto* bytes = static_cast<const std::uint8_t*>(lpOptions->lpFormat);
      preset.assign(bytes, bytes + lpOptions->cbFormat);
    }
    *ppsCompressed = new CompressingStream(target, *codec, handler, *lpOptions, std::move(preset));
    return AVIERR_OK;
  });
}

HRESULT AVISaveOptions(HWND hwnd, UINT uiFlags, int nStreams, PAVISTREAM* ppavi,
                       AVICOMPRESSOPTIONS** plpOptions) {
  return Guard([&]() -> HRESULT {
    if (nStreams < 1 || !ppavi || !plpOptions)
      return Fail(AVIERR_BADPARAM, "no streams or no options");
    for (int k = 0; k < nStreams; ++k)
      if (!ppavi[k] || !plpOptions[k])
        return Fail(AVIERR_BADPARAM, "a stream or its options are missing");
    AVISaveOptionsDialog dialog;
    {
      std::lock_guard lock(dialogMutex);
      dialog = installedDialog;
    }
    if (!dialog)
      return Fail(AVIERR_USERABORT, "no compression-options dialog is installed");

    std::vector<AVICOMPRESSOPTIONS> edited;
    for (int k = 0; k < nStreams; ++k) {
      AVISaveOptionsRequest request{hwnd, uiFlags, k, ppavi[k], {}};
      // The frames the codecs will get: the options' format, else the stream's own.
      std::vector<std::uint8_t> format;
      const AVICOMPRESSOPTIONS& options = *plpOptions[k];
      if (options.lpFormat && options.cbFormat >= sizeof(BITMAPINFOHEADER)) {
        const auto* bytes = static_cast<const std::uint8_t*>(options.lpFormat);
        format.assign(bytes, bytes + options.cbFormat);
      } else {
        format = ppavi[k]->Format();
      }
      std::optional<codecs::VideoFormat> input;
      if (!format.empty()) {
        try {
          input = codecs::VideoFormat::FromBytes(format);
        } catch (const std::exception&) {
        }
      }
      for (const codecs::Codec* codec : codecs::AllCodecs())
        if (!input || codec->Accepts(*input))
          request.codecs.push_back({codec->Handler(), codec->Description()});
      AVICOMPRESSOPTIONS copy = options;
      if (!dialog(request, copy))
        return Fail(AVIERR_USERABORT, "the compression options were cancelled");
      edited.push_back(copy);
    }
    for (int k = 0; k < nStreams; ++k)
      *plpOptions[k] = edited[static_cast<std::size_t>(k)];
    return AVIERR_OK;
  });
}

namespace {

// AVISave into `saved`, the file written; a work file when `workFile` (see SaveSettings).
HRESULT Save(LPCSTR szFile, AVISAVECALLBACK lpfnCallback, int nStreams, PAVISTREAM* ppavi,
             AVICOMPRESSOPTIONS** plpOptions, bool workFile, avifile::FileDescriptor& saved) {
  return Guard([&]() -> HRESULT {
    if (!szFile || !*szFile)
      return Fail(AVIERR_BADPARAM, "no file name");
    if (nStreams < 1 || nStreams > 2 || !ppavi || !plpOptions)
      return Fail(AVIERR_BADPARAM, "a save takes a video stream and, optionally, a sound stream");
    for (int k = 0; k < nStreams; ++k)
      if (!ppavi[k])
        return Fail(AVIERR_BADHANDLE, "no stream");
    auto* source = dynamic_cast<ReadStream*>(ppavi[0]);
    if (!source) {
      if (dynamic_cast<WriteStream*>(ppavi[0]) || dynamic_cast<CompressingStream*>(ppavi[0]))
        return Fail(AVIERR_UNSUPPORTED, "only a stream being read can be saved");
      return Fail(AVIERR_BADPARAM, "the first stream saved is a video stream");
    }
    avifile::SaveSettings settings;
    settings.sound = false;
    if (nStreams == 2) {
      auto* sound = dynamic_cast<SoundReadStream*>(ppavi[1]);
      if (!sound)
        return Fail(AVIERR_BADPARAM, "the second stream saved is a sound stream being read");
      if (&sound->Reader() != &source->Reader())
        return Fail(AVIERR_UNSUPPORTED, "the video and the sound are saved from one file");
      settings.sound = true;
      if (const AVICOMPRESSOPTIONS* o = plpOptions[1]; o && o->fccType == streamtypeAUDIO) {
        if (o->fccHandler == AVISOUND_MP3)
          settings.soundMp3 = true;
        else if (o->fccHandler != 0 && o->fccHandler != WAVE_FORMAT_PCM)
          return Fail(AVIERR_NOCOMPRESSOR,
                      "no sound coding " + std::to_string(o->fccHandler) + " (PCM or MP3 only)");
      }
    }
    AVICOMPRESSOPTIONS* lpOptions = plpOptions[0];
    if (lpOptions) {
      settings.handler = lpOptions->fccHandler;
      if (lpOptions->dwFlags & AVICOMPRESSF_KEYFRAMES)
        settings.keyFrameEvery = lpOptions->dwKeyFrameEvery;
      settings.quality = lpOptions->dwQuality;
    } else {
      settings.mode = avifile::SaveSettings::Mode::Copy;
    }
    settings.workFile = workFile;
    avifile::SaveProgress progress;
    if (lpfnCallback)
      progress = [lpfnCallback](int percent) { return lpfnCallback(percent) == 0; };
    saved = avifile::SaveVideo(source->Reader(), szFile, settings, progress).file;
    return AVIERR_OK;
  });
}

} // namespace

HRESULT AVISave(LPCSTR szFile, CLSID* pclsidHandler, AVISAVECALLBACK lpfnCallback, int nStreams,
                PAVISTREAM pavi, AVICOMPRESSOPTIONS* lpOptions, ...) {
  if (nStreams < 1 || nStreams > 2)
    return Fail(AVIERR_BADPARAM, "a save takes a video stream and, optionally, a sound stream");
  PAVISTREAM streams[2] = {pavi, nullptr};
  AVICOMPRESSOPTIONS* options[2] = {lpOptions, nullptr};
  va_list more;
  va_start(more, lpOptions);
  for (int k = 1; k < nStreams; ++k) {
    streams[k] = va_arg(more, PAVISTREAM);
    options[k] = va_arg(more, AVICOMPRESSOPTIONS*);
  }
  va_end(more);
  return AVISaveV(szFile, pclsidHandler, lpfnCallback, nStreams, streams, options);
}

HRESULT AVISaveV(LPCSTR szFile, CLSID*, AVISAVECALLBACK lpfnCallback, int nStreams,
                 PAVISTREAM* ppavi, AVICOMPRESSOPTIONS** plpOptions) {
  avifile::FileDescriptor saved;
  return Save(szFile, lpfnCallback, nStreams, ppavi, plpOptions, false, saved);
}

HRESULT AVISaveHeld(LPCSTR szFile, CLSID* pclsidHandler, AVISAVECALLBACK lpfnCallback, int nStreams,
                    PAVISTREAM pavi, AVICOMPRESSOPTIONS* lpOptions, int* pfdSaved) {
  if (nStreams != 1) {
    if (pfdSaved)
      *pfdSaved = -1;
    return Fail(AVIERR_BADPARAM, "AVISaveHeld saves one stream; AVISaveHeldV saves more");
  }
  return AVISaveHeldV(szFile, pclsidHandler, lpfnCallback, nStreams, &pavi, &lpOptions, pfdSaved);
}

HRESULT AVISaveHeldV(LPCSTR szFile, CLSID*, AVISAVECALLBACK lpfnCallback, int nStreams,
                     PAVISTREAM* ppavi, AVICOMPRESSOPTIONS** plpOptions, int* pfdSaved) {
  if (!pfdSaved)
    return Fail(AVIERR_BADPARAM, "no place for the saved file");
  avifile::FileDescriptor saved;
  HRESULT result = Save(szFile, lpfnCallback, nStreams, ppavi, plpOptions, true, saved);
  *pfdSaved = saved.Release();
  return result;
}

HRESULT AVIStreamInfo(PAVISTREAM pavi, AVISTREAMINFO* psi, LONG lSize) {
  return Guard([&]() -> HRESULT {
    if (!pavi)
      return Fail(AVIERR_BADHANDLE, "no stream");
    if (!psi || lSize < static_cast<LONG>(sizeof(AVISTREAMINFO)))
      return Fail(AVIERR_BADSIZE, "the stream description needs " +
                                      std::to_string(sizeof(AVISTREAMINFO)) + " bytes");
    return pavi->Info(*psi);
  });
}

HRESULT AVIStreamReadFormat(PAVISTREAM pavi, LONG, void* lpFormat, LONG* lpcbFormat) {
  return Guard([&]() -> HRESULT {
    if (!pavi)
      return Fail(AVIERR_BADHANDLE, "no stream");
    if (!lpcbFormat)
      return Fail(AVIERR_BADPARAM, "no place for the size");
    std::vector<std::uint8_t> format = pavi->Format();
    LONG room = *lpcbFormat;
    *lpcbFormat = static_cast<LONG>(format.size());
    if (!lpFormat)
      return AVIERR_OK;
    if (room < static_cast<LONG>(format.size()))
      return Fail(AVIERR_BUFFERTOOSMALL,
                  "the format needs " + std::to_string(format.size()) + " bytes");
    std::memcpy(lpFormat, format.data(), format.size());
    return AVIERR_OK;
  });
}

HRESULT AVIStreamRead(PAVISTREAM pavi, LONG lStart, LONG lSamples, void* lpBuffer, LONG cbBuffer,
                      LONG* plBytes, LONG* plSamples) {
  if (plBytes)
    *plBytes = 0;
  if (plSamples)
    *plSamples = 0;
  return Guard([&]() -> HRESULT {
    if (!pavi)
      return Fail(AVIERR_BADHANDLE, "no stream");
    if (lSamples < 1)
      return Fail(AVIERR_BADPARAM, "no samples asked for");
    LONG bytes = 0, samples = 0;
    HRESULT result = pavi->Read(lStart, lSamples, lpBuffer, cbBuffer, bytes, samples);
    if (plBytes)
      *plBytes = bytes;
    if (result == AVIERR_OK && plSamples)
      *plSamples = samples;
    return result;
  });
}

LONG AVIStreamStart(PAVISTREAM pavi) {
  return pavi ? 0 : -1;
}

LONG AVIStreamLength(PAVISTREAM pavi) {
  return pavi ? pavi->Length() : -1;
}

BOOL AVIStreamIsKeyFrame(PAVISTREAM pavi, LONG lPos) {
  return pavi && pavi->IsKeyFrame(lPos) ? 1 : 0;
}

HRESULT EditStreamSetInfo(PAVISTREAM pavi, AVISTREAMINFO* lpInfo, LONG cbInfo) {
  return Guard([&]() -> HRESULT {
    if (!pavi)
      return Fail(AVIERR_BADHANDLE, "no stream");
    if (!lpInfo || cbInfo < static_cast<LONG>(sizeof(AVISTREAMINFO)))
      return Fail(AVIERR_BADSIZE, "the stream description needs " +
                                      std::to_string(sizeof(AVISTREAMINFO)) + " bytes");
    if (lpInfo->dwRate == 0 || lpInfo->dwScale == 0)
      return Fail(AVIERR_BADPARAM, "a rate needs dwRate and dwScale above 0");
    return pavi->SetRate(lpInfo->dwRate, lpInfo->dwScale);
  });
}

std::string AVIFileLastError() {
  return lastError;
}

AVISaveOptionsDialog AVISetSaveOptionsDialog(AVISaveOptionsDialog dialog) {
  std::lock_guard lock(dialogMutex);
  std::swap(installedDialog, dialog);
  return dialog;
}
