#include "avifile/Save.h"

#include "avifile/AVIFile.h"
#include "avifile/Error.h"
#include "avifile/codecs/Codec.h"
#include "avifile/codecs/LargeBuffer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <random>
#include <span>
#include <stdexcept>
#include <unistd.h>
#include <vector>

namespace avifile {

namespace {

using codecs::Codec;
using codecs::VideoFormat;

constexpr FOURCC kDib = Fcc("DIB ");
constexpr DWORD kMaxQuality = 10000;
// Chunk headers closer together than this are checked with one read of the bytes between them.
constexpr std::size_t kHeaderWindow = 16384;
// The most bytes copied in one piece, so that progress is still reported during a long copy.
constexpr std::uint64_t kMaxRunBytes = std::uint64_t{16} << 20;

// A temporary file beside the target, removed unless it was renamed into place.
class TempFile {
public:
  explicit TempFile(const std::string& target) {
    std::string::size_type slash = target.rfind('/');
    std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    std::random_device seed;
    std::mt19937 random(seed());
    for (int attempt = 0; attempt < 100 && !file_; ++attempt) {
      char suffix[32];
      std::snprintf(suffix, sizeof suffix, ".%d.%08x.tmp", static_cast<int>(::getpid()),
                    static_cast<unsigned>(random()));
      std::string name = dir + "." + base + suffix;
      try {
        file_ = std::make_unique<OutputFile>(name, OutputFile::Mode::CreateNew);
        path_ = name;
      } catch (const Error& e) {
        if (e.SysError() != EEXIST)
          throw;
      }
    }
    if (!file_)
      throw Error(AVIERR_FILEOPEN, "no free temporary name beside '" + target + "'");
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (!path_.empty())
      RemoveFile(path_);
  }

  std::unique_ptr<OutputFile> TakeFile() { return std::move(file_); }
  void RenameTo(const std::string& target, bool removeFirst) {
    RenameFile(path_, target, removeFirst);
    path_.clear();
  }

private:
  std::unique_ptr<OutputFile> file_;
  std::string path_;
};

VideoFormat ParseFormat(const std::vector<std::uint8_t>& bytes) {
  try {
    return VideoFormat::FromBytes(bytes);
  } catch (const std::exception& e) {
    throw Error(AVIERR_BADFORMAT, std::string("the stream's format is not usable: ") + e.what());
  }
}

bool Uncompressed(const BITMAPINFOHEADER& h) {
  return h.biCompression == BI_RGB || h.biCompression == BI_BITFIELDS;
}

std::size_t Stride(const BITMAPINFOHEADER& h) {
  return (static_cast<std::size_t>(h.biWidth) * h.biBitCount + 31) / 32 * 4;
}

std::size_t Rows(const BITMAPINFOHEADER& h) {
  return static_cast<std::size_t>(std::abs(static_cast<std::int64_t>(h.biHeight)));
}

class Reporter {
public:
  Reporter(const SaveProgress& progress, std::size_t frames)
      : progress_(progress), frames_(frames) {
    Report(0);
  }
  void Done(std::size_t n) {
    // 100 is kept for when the file is complete.
    Report(std::min(99, static_cast<int>((n + 1) * 100 / frames_)));
  }
  // The file is in place: its answer changes nothing.
  void Finished() {
    if (progress_)
      progress_(100);
  }

private:
  void Report(int percent) {
    if (!progress_ || percent == last_)
      return;
    last_ = percent;
    if (!progress_(percent))
      throw Error(AVIERR_USERABORT, "the save was cancelled");
  }

  const SaveProgress& progress_;
  std::size_t frames_;
  int last_ = -1;
};

StreamHeader HeaderFrom(const StreamInfo& video) {
  StreamHeader header;
  header.priority = video.priority;
  header.language = video.language;
  header.scale = video.scale;
  header.rate = video.rate;
  std::copy(std::begin(video.frame), std::end(video.frame), header.frame);
  header.name = video.name;
  return header;
}

// The source's sound, handed out frame by frame: the chunks that follow each video frame in the
// source (those before the first frame go with it).
class SoundCopy {
public:
  SoundCopy(const Reader& source, bool keep) : source_(source) {
    if (!keep || source.SoundStream() < 0)
      return;
    const std::vector<Frame>& frames = source.Frames();
    const std::vector<Frame>& chunks = source.SoundChunks();
    ends_.reserve(frames.size());
    std::size_t k = 0;
    for (std::size_t n = 0; n < frames.size(); ++n) {
      while (k < chunks.size() && (n + 1 == frames.size() || chunks[k].pos < frames[n + 1].pos))
        ++k;
      ends_.push_back(k);
    }
    if (frames.empty())
      ends_.push_back(chunks.size());
  }

  // Adds the sound stream to the writer, after its video stream.
  void SetStream(Writer& writer) const {
    if (ends_.empty())
      return;
    const StreamInfo& s = source_.Sound();
    SoundHeader header;
    header.handler = s.handler;
    header.flags = s.flags;
    header.priority = s.priority;
    header.language = s.language;
    header.scale = s.scale;
    header.rate = s.rate;
    header.sampleSize = s.sampleSize;
    header.quality = s.quality;
    header.name = s.name;
    header.format = s.format;
    writer.SetSoundStream(std::move(header));
  }

  // Writes the sound that goes with frames up to `frame` (all of it without frames).
  void WriteUpTo(std::size_t frame, Writer& writer) {
    if (ends_.empty())
      return;
    const std::size_t end = ends_[std::min(frame, ends_.size() - 1)];
    for (; next_ < end; ++next_)
      writer.WriteSound(source_.ReadSound(next_));
  }

private:
  const Reader& source_;
  std::vector<std::size_t> ends_; // per frame: the end of its chunks
  std::size_t next_ = 0;
};

bool Follows(const Frame& before, const Frame& after) {
  return after.pos == before.pos + riff::Footprint(before.size);
}

// How many frames from `first` on lie in the source exactly as the writer lays them out, so that
// their chunks can be copied as they are: back to back (even padding, no other chunk between), each
// header with the writer's chunk id and the size the index gives. Headers are read a window at a
// time into `window` (kHeaderWindow bytes), so a run of small chunks costs few reads.
std::size_t LaidOutRun(const Reader& source, std::size_t first, FOURCC chunkId,
                       std::vector<std::uint8_t>& window) {
  const std::vector<Frame>& frames = source.Frames();
  const std::uint64_t runStart = frames[first].pos;
  std::size_t n = first;
  while (true) {
    // The headers from frame n to `last`, all within one window.
    const std::uint64_t start = frames[n].pos;
    std::size_t last = n;
    while (last + 1 < frames.size() && Follows(frames[last], frames[last + 1]) &&
           frames[last + 1].pos + riff::kHeaderSize - start <= kHeaderWindow)
      ++last;
    const auto span = static_cast<std::size_t>(frames[last].pos + riff::kHeaderSize - start);
    source.Source().ReadAt(start, MutableBytes(window.data(), span));
    for (std::size_t k = n; k <= last; ++k) {
      const std::uint8_t* h = window.data() + (frames[k].pos - start);
      if (GetU32(h) != chunkId || GetU32(h + 4) != frames[k].size)
        return k - first;
    }
    n = last + 1;
    if (n == frames.size() || !Follows(frames[last], frames[n]) ||
        frames[n].pos + riff::Footprint(frames[n].size) - runStart > kMaxRunBytes)
      return n - first;
  }
}

void Copy(const Reader& source, Writer& writer, SoundCopy& sound, Reporter& reporter) {
  const StreamInfo& video = source.Video();
  StreamHeader header = HeaderFrom(video);
  header.handler = video.handler;
  header.quality = video.quality;
  header.format = video.format;
  writer.SetStream(std::move(header));
  sound.SetStream(writer);
  const std::vector<Frame>& frames = source.Frames();
  std::vector<std::uint8_t> window(kHeaderWindow);
  for (std::size_t n = 0; n < frames.size();) {
    std::size_t run = LaidOutRun(source, n, writer.ChunkId(), window);
    if (run > 0) {
      n += writer.WriteChunksFrom(source.Source(), std::span(frames).subspan(n, run));
    } else {
      // Another chunk id, which gets the writer's, or a header that disagrees with the index,
      // which FrameData reports.
      writer.WriteFrameFrom(source.Source(), source.FrameData(n), frames[n].size, frames[n].key);
      ++n;
    }
    // A frame with sound after it ends a run: the sound lies between it and the next frame.
    sound.WriteUpTo(n - 1, writer);
    reporter.Done(n - 1);
  }
  sound.WriteUpTo(frames.size(), writer);
}

void Encode(const Reader& source, const Codec& target, const SaveSettings& settings, Writer& writer,
            SoundCopy& sound, Reporter& reporter) {
  const StreamInfo& video = source.Video();
  VideoFormat coded = ParseFormat(video.format);
  const Codec* from = codecs::FindDecoder(video.handler, coded);
  if (!from)
    throw Error(AVIERR_NOCOMPRESSOR, "no codec decodes the stream ('" + FccText(video.handler) +
                                         "', compression '" + FccText(coded.header.biCompression) +
                                         "')");
  std::unique_ptr<codecs::Decoder> decoder;
  try {
    decoder = from->MakeDecoder(coded);
  } catch (const std::exception& e) {
    throw Error(AVIERR_BADFORMAT, std::string("the stream cannot be decoded: ") + e.what());
  }

  // Raw top-down pictures are turned bottom-up when that is what the codec takes.
  VideoFormat input = decoder->OutputFormat();
  bool flip = false;
  if (!target.Accepts(input)) {
    VideoFormat upright = input;
    upright.header.biHeight = -upright.header.biHeight;
    if (input.header.biHeight < 0 && Uncompressed(input.header) && target.Accepts(upright)) {
      input = upright;
      flip = true;
    } else {
      throw Error(AVIERR_CANTCOMPRESS,
                  "the codec '" + FccText(target.Handler()) + "' cannot take " +
                      std::to_string(input.header.biBitCount) + "-bit frames of this stream");
    }
  }
  codecs::EncodeSettings encodeSettings;
  if (settings.quality <= kMaxQuality)
    encodeSettings.quality = settings.quality;
  std::unique_ptr<codecs::Encoder> encoder;
  try {
    encoder = target.MakeEncoder(input, encodeSettings);
  } catch (const std::exception& e) {
    throw Error(AVIERR_CANTCOMPRESS, std::string("the codec refuses the frames: ") + e.what());
  }

  StreamHeader header = HeaderFrom(video);
  header.handler = settings.handler != 0 ? settings.handler : target.Handler();
  header.quality = encodeSettings.quality;
  header.format = encoder->OutputFormat().Bytes();
  writer.SetStream(std::move(header));
  sound.SetStream(writer);

  const std::size_t stride = Stride(input.header);
  const std::size_t rows = Rows(input.header);
  const std::size_t frameSize =
      Uncompressed(input.header) ? stride * rows : input.header.biSizeImage;
  codecs::LargeBuffer<std::uint8_t> chunk, upright;
  std::vector<std::uint8_t> out;
  // Raw rows need no decoding: a whole chunk is the picture itself, held until the next one.
  const bool raw = from->Handler() == kDib;
  codecs::LargeBuffer<std::uint8_t> held;
  std::span<const std::uint8_t> picture;
  bool havePicture = false;
  std::int64_t lastKey = -1;
  const std::vector<Frame>& frames = source.Frames();
  for (std::size_t n = 0; n < frames.size(); ++n) {
    chunk.resize(frames[n].size);
    source.ReadFrame(n, chunk);
    const auto position = static_cast<std::int64_t>(n);
    bool forceKey =
        lastKey < 0 || (settings.keyFrameEvery > 0 && position - lastKey >= settings.keyFrameEvery);
    // The last frame is always a picture: players end a stream at its last picture, and would
    // cut the repeats that end it.
    const bool last = n + 1 == frames.size();
    if (chunk.empty() && (!(forceKey || last) || !havePicture)) {
      writer.WriteFrame({}, false); // the previous picture again
      sound.WriteUpTo(n, writer);
      reporter.Done(n);
      continue;
    }
    if (raw && chunk.size() >= frameSize) {
      std::swap(chunk, held);
      picture = held;
      havePicture = true;
    } else if (!chunk.empty()) {
      try {
        picture = decoder->Decode(chunk);
      } catch (const std::exception& e) {
        throw Error(AVIERR_BADFORMAT, "frame " + std::to_string(n) + ": " + e.what());
      }
      havePicture = true;
    }
    if (picture.size() < frameSize)
      throw Error(AVIERR_COMPRESSOR, "the decoder gave a short picture");
    std::span<const std::uint8_t> in = picture.first(frameSize);
    if (flip) {
      upright.resize(frameSize);
      for (std::size_t y = 0; y < rows; ++y)
        std::copy_n(in.data() + (rows - 1 - y) * stride, stride, upright.data() + y * stride);
      in = upright;
    }
    bool key;
    try {
      key = encoder->Encode(in, forceKey, out);
    } catch (const std::exception& e) {
      throw Error(AVIERR_COMPRESSOR, "frame " + std::to_string(n) + ": " + e.what());
    }
    writer.WriteFrame(out, key);
    sound.WriteUpTo(n, writer);
    if (key)
      lastKey = position;
    reporter.Done(n);
  }
  sound.WriteUpTo(frames.size(), writer);
}

} // namespace

bool KeyFramesWithin(const Reader& source, std::uint32_t every) {
  if (every == 0)
    return true;
  std::int64_t lastKey = -1;
  const std::vector<Frame>& frames = source.Frames();
  for (std::size_t n = 0; n < frames.size(); ++n) {
    if (frames[n].key)
      lastKey = static_cast<std::int64_t>(n);
    if (lastKey < 0 || static_cast<std::int64_t>(n) - lastKey >= every)
      return false;
  }
  return true;
}

SaveResult SaveVideo(const Reader& source, const std::string& path, const SaveSettings& settings,
                     const SaveProgress& progress) {
  const StreamInfo& video = source.Video();
  const Codec* target = codecs::FindCodec(settings.handler != 0 ? settings.handler : kDib);
  bool copy = settings.mode == SaveSettings::Mode::Copy;
  if (!copy && !target)
    throw Error(AVIERR_NOCOMPRESSOR, "no codec '" + FccText(settings.handler) + "'");
  if (settings.mode == SaveSettings::Mode::Auto) {
    VideoFormat coded = ParseFormat(video.format);
    // Quality means nothing to uncompressed frames; the default quality takes any.
    bool qualityFits = target->Handler() == kDib || settings.quality > kMaxQuality ||
                       settings.quality == video.quality;
    copy = codecs::FindDecoder(video.handler, coded) == target && qualityFits &&
           KeyFramesWithin(source, settings.keyFrameEvery);
  }

  TempFile temp(path);
  std::unique_ptr<OutputFile> file = temp.TakeFile();
  FileDescriptor written = file->Duplicate();
  Writer writer(std::move(file), settings.writer);
  Reporter reporter(progress, source.Frames().size());
  SoundCopy sound(source, settings.sound);
  if (copy)
    Copy(source, writer, sound, reporter);
  else
    Encode(source, *target, settings, writer, sound, reporter);
  writer.Finish();
  temp.RenameTo(path, settings.workFile);
  reporter.Finished();
  return {copy, writer.Frames(), writer.SoundLength(), std::move(written)};
}

} // namespace avifile
