// The objects behind the AVI library's handles (AVIFile.h): files and streams, their reference
// counts, and the entry points' error rule; shared by the handle functions (AVIFile.cpp) and the
// compressing stream (CompressingStream.cpp). Internal to the library.
#pragma once

#include "avifile/AVIFile.h"
#include "avifile/Error.h"
#include "avifile/Reader.h"
#include "avifile/Writer.h"
#include "avifile/codecs/Codec.h"
#include "win32/DibStride.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace avifile::streams {

namespace codecs = avifile::codecs;
using avifile::Error;

// The message of the calling thread's last failed entry point (AVIFileLastError).
std::string& LastError();

inline constexpr FOURCC kDib = avifile::Fcc("DIB ");
using codecs::kMaxQuality;
// Runs one entry point: exceptions become codes, and the message is kept for AVIFileLastError.
template <class F> HRESULT Guard(F&& body) {
  try {
    HRESULT result = body();
    if (result == AVIERR_OK)
      LastError().clear();
    return result;
  } catch (const Error& e) {
    LastError() = e.what();
    return e.Code();
  } catch (const std::bad_alloc&) {
    LastError() = "out of memory";
    return AVIERR_MEMORY;
  } catch (const std::exception& e) {
    LastError() = e.what();
    return AVIERR_ERROR;
  }
}

inline HRESULT Fail(HRESULT code, std::string message) {
  LastError() = std::move(message);
  return code;
}

inline codecs::VideoFormat ParseFormat(const void* bytes, std::size_t size) {
  if (!bytes || size < sizeof(BITMAPINFOHEADER))
    throw Error(AVIERR_BADFORMAT, "a video format needs a 40-byte BITMAPINFOHEADER");
  try {
    return codecs::VideoFormat::FromBytes(std::span(static_cast<const std::uint8_t*>(bytes), size));
  } catch (const std::exception& e) {
    throw Error(AVIERR_BADFORMAT, std::string("bad video format: ") + e.what());
  }
}

// The size of one frame of an uncompressed format, or its biSizeImage.
inline std::size_t FrameSize(const BITMAPINFOHEADER& h) {
  if (h.biCompression != BI_RGB && h.biCompression != BI_BITFIELDS)
    return h.biSizeImage;
  std::size_t stride = win32::DibStride(h.biWidth, h.biBitCount);
  return stride * static_cast<std::size_t>(std::abs(static_cast<std::int64_t>(h.biHeight)));
}

inline std::int16_t Clamp16(LONG v) {
  return static_cast<std::int16_t>(std::clamp<LONG>(v, -32768, 32767));
}

inline std::string NameOf(const AVISTREAMINFO& info) {
  return std::string(info.szName, strnlen(info.szName, sizeof info.szName));
}

} // namespace avifile::streams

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
    return avifile::streams::Fail(AVIERR_UNSUPPORTED, "the stream is being written, not read");
  }
  virtual bool IsKeyFrame(LONG) { return false; }
  virtual HRESULT Prime(const void*, std::size_t) { return AVIERR_OK; }
  virtual void ChangedRows(std::vector<std::pair<std::uint32_t, std::uint32_t>>) {}
  virtual std::string CodecNotes() { return {}; }
  virtual HRESULT SetRate(DWORD, DWORD) {
    return avifile::streams::Fail(AVIERR_READONLY, "the stream is being read");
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
        avifile::streams::LastError() = e.what();
      }
    }
  }

  // Gives the writer the streams' headers, before the first chunk.
  void PrepareStreams() {
    if (hasSound && soundFormat.empty())
      throw avifile::Error(AVIERR_NOTFORMATTED, "the sound stream has no format");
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
    h.name = avifile::streams::NameOf(soundInfo);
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
    h.frame[0] = avifile::streams::Clamp16(info.rcFrame.Left);
    h.frame[1] = avifile::streams::Clamp16(info.rcFrame.Top);
    h.frame[2] = avifile::streams::Clamp16(info.rcFrame.Right);
    h.frame[3] = avifile::streams::Clamp16(info.rcFrame.Bottom);
    h.name = avifile::streams::NameOf(info);
    h.format = format;
    return h;
  }
};

namespace avifile::streams {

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

// The compressing stream (CompressingStream.cpp) that codes the frames written to it into `target`.
IAVIStream* MakeCompressingStream(WriteStream* target, const codecs::Codec& codec, FOURCC handler,
                                  const AVICOMPRESSOPTIONS& options,
                                  std::vector<std::uint8_t> presetFormat);
bool IsCompressingStream(IAVIStream* stream);
// AVIStreamPipeline and AVIStreamDropped of a compressing stream (0 dropped of any other).
HRESULT PipelineOf(IAVIStream* stream, int depth);
LONG DroppedOf(IAVIStream* stream);
// AVIStreamLastKey of a compressing stream (-1 of any other).
LONG LastKeyOf(IAVIStream* stream);

} // namespace avifile::streams
