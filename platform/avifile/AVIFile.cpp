/*
 * Implements an AVIFile-style C interface for writing, reading and saving AVI files through
 * reference-counted file and stream handles. An opened file carries either a writer or a reader,
 * and the streams defined here hold a reference on their file, so it outlives them. A file being
 * written has at most one video and one sound stream object at a time, and the sound stream keeps
 * its state in the file under the file's lock. A file being read gets a new stream object for each
 * request. Calls check their arguments, then reach the stream's virtual methods or, for a save,
 * hand the source's reader to SaveVideo.
 */
#include "avifile/AVIFile.h"

#include "avifile/Save.h"
#include "avifile/Streams.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

using namespace avifile::streams;

namespace {

// OF_READ is 0, so it needs no entry here: a mode without any write bit opens the file for
// reading.
constexpr UINT kKnownModes = OF_WRITE | OF_READWRITE | OF_SHARE_DENY_NONE | OF_SHARE_DENY_READ |
                             OF_SHARE_DENY_WRITE | OF_SHARE_EXCLUSIVE | OF_CREATE;

// The bits of a mode that give its share mode.
constexpr UINT kShareModes = 0x0070;

// Guards installedDialog, which one thread may replace while another is about to run it.
std::mutex dialogMutex;
AVISaveOptionsDialog installedDialog;

// The stream description that AVIStreamInfo gives of a stream read from a file.
AVISTREAMINFO InfoOf(const avifile::StreamInfo& s, DWORD length, DWORD largest) {
  // Starts zeroed, so fields not set below read as 0 and the name keeps its terminator.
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
  // The file's own figure may be too small or 0. Taking the larger of the two lets a caller size
  // one buffer that holds the largest chunk.
  info.dwSuggestedBufferSize = std::max(s.suggestedBufferSize, largest);
  info.dwQuality = s.quality;
  info.dwSampleSize = s.sampleSize;
  info.rcFrame = {s.frame[0], s.frame[1], s.frame[2], s.frame[3]};
  // A long name is cut one byte short of the field, which leaves the last byte at zero.
  std::size_t n = std::min(s.name.size(), sizeof info.szName - 1);
  std::memcpy(info.szName, s.name.data(), n);
  return info;
}

DWORD Largest(const std::vector<avifile::Frame>& chunks) {
  // Stays 0 for a stream without chunks, so InfoOf then keeps the size the file gives.
  DWORD largest = 0;
  for (const avifile::Frame& c : chunks)
    largest = std::max(largest, c.size);
  return largest;
}

} // namespace

std::string& avifile::streams::LastError() {
  // Each thread has its own message, so a failure on one thread does not replace the text another
  // is about to read, and no lock is needed.
  thread_local std::string message;
  return message;
}

namespace {
// The sound stream of a file being written: what is written to it waits in the file for the next
// video chunk.
class SoundWriteStream final : public IAVIStream {
public:
  // The file points back at this stream without counting it. The count goes one way only, since a
  // cycle would keep both alive.
  explicit SoundWriteStream(IAVIFile* file) : file_(file) { ++file_->refs; }
  ~SoundWriteStream() override {
    // The back pointer is cleared before the file is released, because that release may be the
    // last one and end the file. A later SoundStreamOf then makes a new stream, which carries on
    // from the format, description and pending sound kept in the file.
    file_->soundStream = nullptr;
    Release(file_);
  }

  HRESULT Info(AVISTREAMINFO& info) override {
    std::lock_guard lock(file_->lock);
    info = file_->soundInfo;
    // The description is the one given at creation, but its length is replaced by what has been
    // written so far, including sound still pending.
    info.dwLength = static_cast<DWORD>(Blocks());
    return AVIERR_OK;
  }

  HRESULT SetFormat(LONG, const void* format, std::size_t size) override {
    if (size < avifile::wavefmt::kMinSize)
      return Fail(AVIERR_BADFORMAT, "a sound format needs a WAVEFORMATEX");
    const auto* bytes = static_cast<const std::uint8_t*>(format);
    std::vector<std::uint8_t> wanted(bytes, bytes + size);
    std::lock_guard lock(file_->lock);
    // Once the writer has started, setting the same bytes again succeeds and does nothing; only a
    // different format is refused.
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
    // The checks run before anything is stored, so a refused write leaves the pending sound as it
    // was.
    if (file_->soundFormat.empty())
      return Fail(AVIERR_NOTFORMATTED, "no format was set before the first sound");
    if (file_->writer->Started() && !file_->writer->HasSound())
      return Fail(AVIERR_UNSUPPORTED, "the sound stream came after the file's first frame");
    // A negative start means "append". Any other start must be the current end: with 100 blocks
    // written, 100 and -1 are accepted, while 50 or 120 fail.
    if (start >= 0 && start != Blocks())
      return Fail(AVIERR_BADPARAM, "sound is appended at block " + std::to_string(Blocks()) +
                                       ", not " + std::to_string(start));
    // With fixed-size samples the byte count must match exactly, so 10 samples of 4 bytes need 40
    // bytes. The product is taken in 64 bits so that it cannot wrap. With a sample size of 0, one
    // call carries one unit.
    if (info.dwSampleSize > 0 ? size != std::uint64_t{info.dwSampleSize} * std::uint64_t(samples)
                              : samples != 1)
      return Fail(AVIERR_BADSIZE, std::to_string(size) + " bytes are not " +
                                      std::to_string(samples) + " samples of the stream");
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    if (info.dwSampleSize > 0) {
      // Blocks of a fixed size can be joined, so they only collect here. Blocks() counts them at
      // once, which keeps the next expected start right.
      file_->pendingSound.insert(file_->pendingSound.end(), bytes, bytes + size);
    } else {
      // A unit (an MP3 frame) is a chunk of its own: it cannot wait to be joined to the next.
      if (!file_->writer->HasStream()) {
        // This unit goes to the writer now, possibly before any video frame. The streams must
        // therefore be prepared first, and that needs the video format to be set already.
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
  // Counts the blocks the writer has plus those still pending: 400 pending bytes at 4 bytes a
  // block add 100. It takes no lock itself, so the caller must hold the file's lock. With a sample
  // size of 0 nothing is pending, and the division is skipped.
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
    // Chunks of 400, 400 and 200 bytes give the starts 0, 400 and 800. The list ascends, as the
    // binary search in Read requires.
    for (const avifile::Frame& c : file_->reader->SoundChunks()) {
      starts_.push_back(at);
      at += c.size;
    }
  }
  ~SoundReadStream() override { Release(file_); }

  // Save compares the addresses of two streams' readers to tell whether they come from the same
  // open file.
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
    // The length is capped at the largest LONG, so a longer stream does not turn negative; blocks
    // beyond the cap cannot be reached.
    return static_cast<LONG>(std::min<std::uint64_t>(file_->reader->SoundLength(), 0x7fffffff));
  }
  // Every block within the length counts as a key frame, as sound can be entered at any block.
  bool IsKeyFrame(LONG pos) override { return pos >= 0 && pos < Length(); }

  HRESULT Read(LONG start, LONG samples, void* buffer, LONG size, LONG& bytes,
               LONG& samplesRead) override {
    const avifile::Reader& reader = *file_->reader;
    const std::uint32_t sampleSize = reader.Sound().sampleSize;
    // From here on start lies inside the stream, so the stream is not empty and the chunk lookups
    // below have something to find.
    if (start < 0 || start >= Length())
      return Fail(AVIERR_NODATA, "no sound at block " + std::to_string(start));
    if (sampleSize == 0) { // one unit, one chunk
      const auto n = static_cast<std::size_t>(start);
      // The size is set before the buffer is looked at, so a call without a buffer, or with one
      // too small, still learns how much room the chunk needs.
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
    // The count is cut to what is left in the stream and to what keeps the byte count within a
    // LONG. A buffer cuts it further to whole blocks: 1000 bytes hold 250 blocks of 4, and a
    // negative size counts as 0.
    std::int64_t count =
        std::min<std::int64_t>({samples, Length() - start, 0x7fffffff / sampleSize});
    if (buffer)
      count = std::min<std::int64_t>(count, std::max<LONG>(size, 0) / sampleSize);
    if (count == 0)
      return Fail(AVIERR_BUFFERTOOSMALL, "the buffer holds no whole block");
    bytes = static_cast<LONG>(count * sampleSize);
    samplesRead = static_cast<LONG>(count);
    // Without a buffer the call reports how many bytes and blocks a read could return, and reads
    // nothing.
    if (!buffer)
      return AVIERR_OK;
    std::uint64_t from = std::uint64_t(start) * sampleSize;
    const std::uint64_t end = from + static_cast<std::uint64_t>(bytes);
    auto* out = static_cast<std::uint8_t*>(buffer);
    // Finds the last chunk that starts at or before the wanted byte. With starts 0, 400 and 800,
    // byte 600 gives chunk 1. If empty chunks share a start, the last of them is taken, which is
    // the one that holds the data. The first start is 0, so the index cannot fall below 0.
    std::size_t k = static_cast<std::size_t>(
        std::upper_bound(starts_.begin(), starts_.end(), from) - starts_.begin() - 1);
    // Copies across chunk borders. For bytes 600 to 840 of chunks sized 400, 400 and 200, it skips
    // 200 and takes 200 from chunk 1, then takes 40 from chunk 2. An empty chunk on the way gives
    // 0 bytes and is passed over.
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
  // The file does not point back at a read stream, so several can exist on one file, each with its
  // own reference.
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

  // Returns one frame a call, whatever number of samples was asked for; samplesRead tells the
  // caller so.
  HRESULT Read(LONG start, LONG, void* buffer, LONG size, LONG& bytes, LONG& samplesRead) override {
    const auto& frames = file_->reader->Frames();
    if (start < 0 || static_cast<std::size_t>(start) >= frames.size())
      return Fail(AVIERR_NODATA, "no frame " + std::to_string(start));
    const avifile::Frame& f = frames[static_cast<std::size_t>(start)];
    // Set ahead of the buffer checks, so that a query without a buffer, or a failure for lack of
    // room, still gives the frame's size.
    bytes = static_cast<LONG>(f.size);
    samplesRead = 1;
    if (!buffer)
      return AVIERR_OK;
    // The sign is tested first, because a negative size cast to unsigned would look like a huge
    // buffer.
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

// Gives the file's one video write stream. An existing stream gains a reference for the caller,
// who releases it like a new one. The pointer in the file is not a counted reference.
IAVIStream* StreamOf(IAVIFile* file) {
  if (file->stream) {
    ++file->stream->refs;
    return file->stream;
  }
  auto* stream = new WriteStream(file);
  file->stream = stream;
  return stream;
}

// The same scheme as StreamOf, for sound. The pointer is valid only while the stream lives, as its
// destructor sets it back to null.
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

// Nothing needs setting up or taking down, so the other calls work whether or not this pair is
// used.
void AVIFileInit() {}

void AVIFileExit() {}

HRESULT AVIFileOpen(PAVIFILE* ppfile, LPCSTR szFile, UINT uMode, CLSID*) {
  // The handle is cleared before any check, so the caller finds null after a failure.
  if (ppfile)
    *ppfile = nullptr;
  return Guard([&]() -> HRESULT {
    if (!ppfile || !szFile || !*szFile)
      return Fail(AVIERR_BADPARAM, "no file or no place for the handle");
    if (uMode & ~kKnownModes)
      return Fail(AVIERR_BADFLAGS, "unknown open mode " + std::to_string(uMode));
    // The file stays in a unique_ptr until everything has succeeded. An early return or an
    // exception then frees it, and the caller's handle stays null.
    auto file = std::make_unique<IAVIFile>();
    file->path = szFile;
    // Create is tested before the write bits, so OF_CREATE with OF_WRITE gives a new file, while
    // OF_WRITE alone is refused.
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
      // The share mode is a number in a bit field, not a set of flags, so it is compared as a
      // whole. OF_SHARE_DENY_READ has the bits of both OF_SHARE_EXCLUSIVE and OF_SHARE_DENY_WRITE
      // set, and testing single bits would mix them up.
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

// Returns the new count, or 0 for a null handle.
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
      // hasSound stays set after the stream is released, so a second creation is still refused.
      // AVIFileGetStream is the way to get the stream back.
      if (pfile->hasSound)
        return Fail(AVIERR_UNSUPPORTED, "a written file holds one sound stream");
      if (pfile->writer->Started())
        return Fail(AVIERR_UNSUPPORTED, "the sound stream comes before the first frame");
      // The rate is dwRate divided by dwScale, so neither may be 0.
      if (psi->dwScale == 0 || psi->dwRate == 0)
        return Fail(AVIERR_BADPARAM, "a sound stream needs dwRate and dwScale above 0");
      // The description goes into the file, not the stream object, because the stream reads it
      // from there for its block size and length.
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
    // With a type, lParam counts streams of that type, so only 0 is valid. With type 0 it counts
    // all streams: 0 is taken as the video and 1 as the sound. Type 0 with lParam 2, or the audio
    // type with 1, fails below.
    const bool sound = fccType == streamtypeAUDIO || (fccType == 0 && lParam == 1);
    if ((fccType != 0 && fccType != streamtypeVIDEO && fccType != streamtypeAUDIO) ||
        lParam != (fccType == 0 && sound ? 1 : 0))
      return Fail(AVIERR_NODATA, "only the first video and the first sound stream are offered");
    if (pfile->writer) {
      // On a file being written, only a stream that was created before can be fetched. The flags
      // are asked rather than the pointers, since the object may have been released in the
      // meantime.
      if (sound ? !pfile->hasSound : !pfile->hasStream)
        return Fail(AVIERR_NODATA,
                    std::string("the file has no ") + (sound ? "sound" : "video") + " stream yet");
      *ppavi = sound ? SoundStreamOf(pfile) : StreamOf(pfile);
      return AVIERR_OK;
    }
    if ((sound ? pfile->reader->SoundStream() : pfile->reader->VideoStream()) < 0)
      return Fail(AVIERR_NODATA,
                  "'" + pfile->path + "' has no " + (sound ? "sound" : "video") + " stream");
    // The new stream takes its own reference on the file, so the caller may release the file
    // handle first and go on reading.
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
    // A size of 0 or less is refused before the cast to size_t, which would turn a negative size
    // into a huge one.
    if (!lpFormat || cbFormat <= 0)
      return Fail(AVIERR_BADPARAM, "no format");
    return pavi->SetFormat(lPos, lpFormat, static_cast<std::size_t>(cbFormat));
  });
}

HRESULT AVIStreamWrite(PAVISTREAM pavi, LONG lStart, LONG lSamples, const void* lpBuffer,
                       LONG cbBuffer, DWORD dwFlags, LONG* plSampWritten, LONG* plBytesWritten) {
  // The counts are cleared first and filled in only on success, so after a failure they read 0.
  if (plSampWritten)
    *plSampWritten = 0;
  if (plBytesWritten)
    *plBytesWritten = 0;
  return Guard([&]() -> HRESULT {
    if (!pavi)
      return Fail(AVIERR_BADHANDLE, "no stream");
    if (lSamples < 1)
      return Fail(AVIERR_BADPARAM, "no samples to write");
    // A null buffer is accepted with a size of 0, so an empty write gets through to the stream,
    // which decides what to do with it.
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
    // PipelineOf is reached only with a compressing stream; other kinds are turned away here.
    if (!IsCompressingStream(pavi))
      return Fail(AVIERR_UNSUPPORTED, "only a compressing stream codes on a thread of its own");
    return PipelineOf(pavi, depth);
  });
}

LONG AVIStreamLastKey(PAVISTREAM pavi) {
  return LastKeyOf(pavi);
}

LONG AVIStreamDropped(PAVISTREAM pavi) {
  return DroppedOf(pavi);
}

std::string AVIStreamCodecNotes(PAVISTREAM pavi) {
  return pavi ? pavi->CodecNotes() : std::string();
}

HRESULT AVIStreamChangedRows(PAVISTREAM pavi, const std::vector<std::pair<LONG, LONG>>& rows) {
  return Guard([&]() -> HRESULT {
    if (!pavi)
      return Fail(AVIERR_BADHANDLE, "no stream");
    // The rows are converted into a list of their own, and the stream gets it only once every pair
    // has passed. One bad pair therefore leaves the stream untouched.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> spans;
    for (const auto& [first, second] : rows) {
      // Equal ends such as 5 and 5 pass; a negative or reversed pair does not. This also makes the
      // casts to unsigned below exact.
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
    // The source is where the compressed frames will go, not where pictures come from, so it must
    // be a stream being written and still be without frames.
    auto* target = dynamic_cast<WriteStream*>(psSource);
    if (!target)
      return Fail(AVIERR_UNSUPPORTED, "frames are compressed into a stream being written");
    if (target->Started())
      return Fail(AVIERR_UNSUPPORTED, "the stream has frames already");
    if (lpOptions->fccType != 0 && lpOptions->fccType != streamtypeVIDEO)
      return Fail(AVIERR_UNSUPPORTED, "only video streams are compressed");
    // A handler of 0 selects kDib.
    FOURCC handler = lpOptions->fccHandler != 0 ? lpOptions->fccHandler : kDib;
    const codecs::Codec* codec = codecs::FindCodec(handler);
    if (!codec)
      return Fail(AVIERR_NOCOMPRESSOR, "no codec '" + avifile::FccText(handler) + "'");
    // The input format, when the options give it, is checked now rather than at the first frame.
    std::vector<std::uint8_t> preset;
    // The bytes are copied into preset, so the compressing stream has its own copy of the input
    // format. Without a format in the options, preset stays empty and this check is skipped.
    if (lpOptions->lpFormat && lpOptions->cbFormat > 0) {
      codecs::VideoFormat input = ParseFormat(lpOptions->lpFormat, lpOptions->cbFormat);
      if (!codec->Accepts(input))
        return Fail(AVIERR_CANTCOMPRESS,
                    "the codec '" + avifile::FccText(codec->Handler()) + "' cannot take " +
                        std::to_string(input.header.biBitCount) + "-bit frames of this kind");
      const auto* bytes = static_cast<const std::uint8_t*>(lpOptions->lpFormat);
      preset.assign(bytes, bytes + lpOptions->cbFormat);
    }
    *ppsCompressed = MakeCompressingStream(target, *codec, handler, *lpOptions, std::move(preset));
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
      // The dialog is copied under the lock and run outside it. It may stay open for long, and it
      // could itself call AVISetSaveOptionsDialog, which takes the same mutex.
      std::lock_guard lock(dialogMutex);
      dialog = installedDialog;
    }
    if (!dialog)
      return Fail(AVIERR_USERABORT, "no compression-options dialog is installed");

    // The choices are gathered here and written back only after the last stream is done.
    // Cancelling at the second of two streams thus leaves the first one's options unchanged too.
    std::vector<AVICOMPRESSOPTIONS> edited;
    for (int k = 0; k < nStreams; ++k) {
      AVISaveOptionsRequest request{hwnd, uiFlags, k, ppavi[k], {}};
      // The frames the codecs will get: the options' format, else the stream's own.
      std::vector<std::uint8_t> format;
      const AVICOMPRESSOPTIONS& options = *plpOptions[k];
      // A format shorter than a BITMAPINFOHEADER is passed over in favour of the stream's own.
      if (options.lpFormat && options.cbFormat >= sizeof(BITMAPINFOHEADER)) {
        const auto* bytes = static_cast<const std::uint8_t*>(options.lpFormat);
        format.assign(bytes, bytes + options.cbFormat);
      } else {
        format = ppavi[k]->Format();
      }
      // Stays empty when there is no format or it cannot be parsed. The request then lists every
      // codec instead of failing.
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
      // The dialog edits a copy of the structure. The copy is shallow: lpFormat still points at
      // the caller's bytes.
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
    // The kind of a stream is found by its class. The casts after a mismatch only choose which
    // error to give.
    auto* source = dynamic_cast<ReadStream*>(ppavi[0]);
    if (!source) {
      if (dynamic_cast<WriteStream*>(ppavi[0]) || IsCompressingStream(ppavi[0]))
        return Fail(AVIERR_UNSUPPORTED, "only a stream being read can be saved");
      return Fail(AVIERR_BADPARAM, "the first stream saved is a video stream");
    }
    avifile::SaveSettings settings;
    // Sound is saved only when a second stream is passed. A save of the video alone leaves the
    // file's sound out.
    settings.sound = false;
    if (nStreams == 2) {
      auto* sound = dynamic_cast<SoundReadStream*>(ppavi[1]);
      if (!sound)
        return Fail(AVIERR_BADPARAM, "the second stream saved is a sound stream being read");
      // Both streams must share one Reader object, because SaveVideo gets only the video's.
      // Opening the same path twice gives two readers, and their streams cannot be combined.
      if (&sound->Reader() != &source->Reader())
        return Fail(AVIERR_UNSUPPORTED, "the video and the sound are saved from one file");
      settings.sound = true;
      // Options are looked at only if they are given and marked as audio; otherwise the sound
      // settings keep their defaults. A handler of 0 or PCM does so too.
      if (const AVICOMPRESSOPTIONS* o = plpOptions[1]; o && o->fccType == streamtypeAUDIO) {
        if (o->fccHandler == AVISOUND_MP3)
          settings.soundMp3 = true;
        else if (o->fccHandler != 0 && o->fccHandler != WAVE_FORMAT_PCM)
          return Fail(AVIERR_NOCOMPRESSOR,
                      "no sound coding " + std::to_string(o->fccHandler) + " (PCM or MP3 only)");
      }
    }
    AVICOMPRESSOPTIONS* lpOptions = plpOptions[0];
    // Null options for the video mean copying its frames as they are, without a codec.
    if (lpOptions) {
      settings.handler = lpOptions->fccHandler;
      // dwKeyFrameEvery counts only when its flag is set; without the flag the default interval
      // stays.
      if (lpOptions->dwFlags & AVICOMPRESSF_KEYFRAMES)
        settings.keyFrameEvery = lpOptions->dwKeyFrameEvery;
      settings.quality = lpOptions->dwQuality;
    } else {
      settings.mode = avifile::SaveSettings::Mode::Copy;
    }
    settings.workFile = workFile;
    avifile::SaveProgress progress;
    // The callback returns 0 to go on, while the progress function returns true for that, so the
    // answer is turned round. Without a callback, progress stays empty.
    if (lpfnCallback)
      progress = [lpfnCallback](int percent) { return lpfnCallback(percent) == 0; };
    // Assigned only when the save succeeds; if SaveVideo throws, the caller's descriptor stays as
    // it was passed in.
    saved = avifile::SaveVideo(source->Reader(), szFile, settings, progress).file;
    return AVIERR_OK;
  });
}

} // namespace

HRESULT AVISave(LPCSTR szFile, CLSID* pclsidHandler, AVISAVECALLBACK lpfnCallback, int nStreams,
                PAVISTREAM pavi, AVICOMPRESSOPTIONS* lpOptions, ...) {
  // Checked before the variable arguments are touched: the count says how many pairs were passed,
  // and it must also fit the two-element arrays.
  if (nStreams < 1 || nStreams > 2)
    return Fail(AVIERR_BADPARAM, "a save takes a video stream and, optionally, a sound stream");
  PAVISTREAM streams[2] = {pavi, nullptr};
  AVICOMPRESSOPTIONS* options[2] = {lpOptions, nullptr};
  va_list more;
  va_start(more, lpOptions);
  // The first stream and its options are named parameters, so with nStreams 2 exactly one more
  // pair is read, the stream before its options.
  for (int k = 1; k < nStreams; ++k) {
    streams[k] = va_arg(more, PAVISTREAM);
    options[k] = va_arg(more, AVICOMPRESSOPTIONS*);
  }
  va_end(more);
  return AVISaveV(szFile, pclsidHandler, lpfnCallback, nStreams, streams, options);
}

HRESULT AVISaveV(LPCSTR szFile, CLSID*, AVISAVECALLBACK lpfnCallback, int nStreams,
                 PAVISTREAM* ppavi, AVICOMPRESSOPTIONS** plpOptions) {
  // The descriptor of the saved file is not wanted here and ends with this call; AVISaveHeldV is
  // the form that passes it on.
  avifile::FileDescriptor saved;
  return Save(szFile, lpfnCallback, nStreams, ppavi, plpOptions, false, saved);
}

HRESULT AVISaveHeld(LPCSTR szFile, CLSID* pclsidHandler, AVISAVECALLBACK lpfnCallback, int nStreams,
                    PAVISTREAM pavi, AVICOMPRESSOPTIONS* lpOptions, int* pfdSaved) {
  // There are no variable arguments here, so a second stream could not be given.
  if (nStreams != 1) {
    if (pfdSaved)
      *pfdSaved = -1;
    return Fail(AVIERR_BADPARAM, "AVISaveHeld saves one stream; AVISaveHeldV saves more");
  }
  // The addresses of the two parameters serve as arrays of one element.
  return AVISaveHeldV(szFile, pclsidHandler, lpfnCallback, nStreams, &pavi, &lpOptions, pfdSaved);
}

HRESULT AVISaveHeldV(LPCSTR szFile, CLSID*, AVISAVECALLBACK lpfnCallback, int nStreams,
                     PAVISTREAM* ppavi, AVICOMPRESSOPTIONS** plpOptions, int* pfdSaved) {
  if (!pfdSaved)
    return Fail(AVIERR_BADPARAM, "no place for the saved file");
  avifile::FileDescriptor saved;
  // The work-file flag is the difference from AVISaveV. The descriptor is then released into
  // *pfdSaved whether or not the save succeeded, so the result must be checked before it is used.
  HRESULT result = Save(szFile, lpfnCallback, nStreams, ppavi, plpOptions, true, saved);
  *pfdSaved = saved.Release();
  return result;
}

HRESULT AVIStreamInfo(PAVISTREAM pavi, AVISTREAMINFO* psi, LONG lSize) {
  return Guard([&]() -> HRESULT {
    if (!pavi)
      return Fail(AVIERR_BADHANDLE, "no stream");
    // A larger size is accepted, but only sizeof(AVISTREAMINFO) bytes are described.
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
    // The caller's room is read before the same variable is overwritten with the size needed. A
    // call with a null buffer, or with too little room, thus learns what to allocate for the next
    // one.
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
    // Passed on even after a failure, so that a caller whose buffer was too small sees the size
    // needed. The sample count is given only on success.
    if (plBytes)
      *plBytes = bytes;
    if (result == AVIERR_OK && plSamples)
      *plSamples = samples;
    return result;
  });
}

// Positions in a stream count from 0, whatever dwStart its description gives; -1 stands for a null
// handle.
LONG AVIStreamStart(PAVISTREAM pavi) {
  return pavi ? 0 : -1;
}

LONG AVIStreamLength(PAVISTREAM pavi) {
  return pavi ? pavi->Length() : -1;
}

BOOL AVIStreamIsKeyFrame(PAVISTREAM pavi, LONG lPos) {
  return pavi && pavi->IsKeyFrame(lPos) ? 1 : 0;
}

// Only dwRate and dwScale are taken from the description; its other fields are ignored. A stream
// may still refuse, as the sound stream being written does.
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
  return LastError();
}

// Swaps under the lock and returns the dialog installed before, so a caller can put it back later.
// Passing an empty one uninstalls it, and AVISaveOptions then reports a user abort.
AVISaveOptionsDialog AVISetSaveOptionsDialog(AVISaveOptionsDialog dialog) {
  std::lock_guard lock(dialogMutex);
  std::swap(installedDialog, dialog);
  return dialog;
}
