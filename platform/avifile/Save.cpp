#include "avifile/Save.h"

#include "avifile/AVIFile.h"
#include "avifile/Error.h"
#include "avifile/KeyFrames.h"
#include "avifile/Progress.h"
#include "avifile/TempFile.h"
#include "avifile/codecs/Codec.h"
#include "avifile/codecs/LargeBuffer.h"
#include "avifile/codecs/Mp3.h"
#include "win32/DibStride.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <stdexcept>
#include <vector>

namespace avifile {

namespace {

using codecs::Codec;
using codecs::kMaxQuality;
using codecs::VideoFormat;

constexpr FOURCC kDib = Fcc("DIB ");
// Chunk headers closer together than this are checked with one read of the bytes between them.
constexpr std::size_t kHeaderWindow = 16384;
// The most bytes copied in one piece, so that progress is still reported during a long copy.
constexpr std::uint64_t kMaxRunBytes = std::uint64_t{16} << 20;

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

std::size_t Rows(const BITMAPINFOHEADER& h) {
  return static_cast<std::size_t>(std::abs(static_cast<std::int64_t>(h.biHeight)));
}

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

// The source's sound, kept in file order among the frames: each chunk (or the MP3 frames coded
// from it) goes out before the frame that follows it in the source.
class SoundCopy {
public:
  SoundCopy(const Reader& source, const SaveSettings& settings)
      : source_(source), kept_(settings.sound && source.SoundStream() >= 0) {
    if (!kept_ || !settings.soundMp3)
      return;
    const std::vector<std::uint8_t>& format = source.Sound().format;
    const WORD tag = format.size() >= 2 ? GetU16(format.data()) : 0;
    if (tag == WAVE_FORMAT_MPEGLAYER3)
      return; // coded already
    // A plain PCM format may end before cbSize.
    WAVEFORMATEX pcm{};
    std::memcpy(&pcm, format.data(), std::min(format.size(), sizeof pcm));
    if (pcm.wFormatTag != WAVE_FORMAT_PCM || pcm.wBitsPerSample != 16 ||
        pcm.nBlockAlign != 2 * pcm.nChannels)
      throw Error(AVIERR_CANTCOMPRESS, "MP3 takes 16-bit PCM sound only");
    try {
      mp3_ = codecs::MakeMp3Encoder(pcm.nChannels, pcm.nSamplesPerSec);
    } catch (const std::exception& e) {
      throw Error(codecs::Mp3Available() ? AVIERR_CANTCOMPRESS : AVIERR_NOCOMPRESSOR, e.what());
    }
  }
  // Whether the chunks are copied as they are.
  bool Copied() const { return kept_ && !mp3_; }

  // Adds the sound stream to the writer, after its video stream.
  void SetStream(Writer& writer) const {
    if (!kept_)
      return;
    const StreamInfo& s = source_.Sound();
    SoundHeader header;
    header.flags = s.flags;
    header.priority = s.priority;
    header.language = s.language;
    header.quality = s.quality;
    header.name = s.name;
    if (mp3_) {
      header.scale = mp3_->FrameSamples();
      header.rate = GetU32(s.format.data() + kSamplesPerSecAt);
      header.format = mp3_->Format();
    } else {
      header.handler = s.handler;
      header.scale = s.scale;
      header.rate = s.rate;
      header.sampleSize = s.sampleSize;
      header.format = s.format;
    }
    writer.SetSoundStream(std::move(header));
  }

  // Writes the chunks that lie before `pos` in the source and are not written yet.
  void WriteBefore(std::uint64_t pos, Writer& writer) {
    if (!kept_)
      return;
    const std::vector<Frame>& chunks = source_.SoundChunks();
    for (; next_ < chunks.size() && chunks[next_].pos < pos; ++next_) {
      if (!mp3_) {
        writer.WriteSound(source_.ReadSound(next_));
        continue;
      }
      const std::vector<std::uint8_t> bytes = source_.ReadSound(next_);
      samples_.resize(bytes.size() / 2);
      for (std::size_t i = 0; i < samples_.size(); ++i)
        samples_[i] = static_cast<std::int16_t>(GetU16(bytes.data() + 2 * i));
      Code([&](auto& frames) { mp3_->Encode(samples_, frames); }, writer);
    }
  }
  void WriteRest(Writer& writer) {
    WriteBefore(std::numeric_limits<std::uint64_t>::max(), writer);
    if (mp3_)
      Code([&](auto& frames) { mp3_->Flush(frames); }, writer);
  }

private:
  static constexpr std::size_t kSamplesPerSecAt = 4; // in a WAVEFORMATEX

  template <class Step> void Code(Step step, Writer& writer) {
    frames_.clear();
    try {
      step(frames_);
    } catch (const std::exception& e) {
      throw Error(AVIERR_COMPRESSOR, e.what());
    }
    for (const std::vector<std::uint8_t>& frame : frames_)
      writer.WriteSound(frame);
  }

  const Reader& source_;
  bool kept_;
  std::unique_ptr<codecs::Mp3Encoder> mp3_;
  std::vector<std::int16_t> samples_;
  std::vector<std::vector<std::uint8_t>> frames_;
  std::size_t next_ = 0;
};

// The chunks to copy in file order: the frames, with the sound chunks when the sound is kept; and
// where each one is among its stream's chunks.
struct FileOrder {
  FileOrder(const Reader& source, bool sound) {
    const std::vector<Frame>& frames = source.Frames();
    const std::vector<Frame> none;
    const std::vector<Frame>& soundChunks = sound ? source.SoundChunks() : none;
    chunks.reserve(frames.size() + soundChunks.size());
    index.reserve(frames.size() + soundChunks.size());
    std::size_t f = 0, a = 0;
    while (f < frames.size() || a < soundChunks.size()) {
      const bool takeSound =
          a < soundChunks.size() && (f == frames.size() || soundChunks[a].pos < frames[f].pos);
      const Frame& c = takeSound ? soundChunks[a] : frames[f];
      chunks.push_back({c.pos, c.size, c.key, takeSound});
      index.push_back(takeSound ? a++ : f++);
    }
  }
  std::vector<SourceChunk> chunks;
  std::vector<std::size_t> index;
};

bool Follows(const SourceChunk& before, const SourceChunk& after) {
  return after.pos == before.pos + riff::Footprint(before.size);
}

// How many chunks from `first` on lie in the source exactly as the writer lays them out, so that
// they can be copied as they are: back to back (even padding, no other chunk between), each
// header with the writer's chunk id and the size the index gives, sound chunks as the writer would
// write them. Headers are read a window at a time into `window` (kHeaderWindow bytes), so a run
// of small chunks costs few reads.
std::size_t LaidOutRun(const Reader& source, const std::vector<SourceChunk>& chunks,
                       std::size_t first, const Writer& writer, std::vector<std::uint8_t>& window) {
  const std::uint64_t runStart = chunks[first].pos;
  std::size_t n = first;
  while (true) {
    // The headers from chunk n to `last`, all within one window.
    const std::uint64_t start = chunks[n].pos;
    std::size_t last = n;
    while (last + 1 < chunks.size() && Follows(chunks[last], chunks[last + 1]) &&
           chunks[last + 1].pos + riff::kHeaderSize - start <= kHeaderWindow)
      ++last;
    const auto span = static_cast<std::size_t>(chunks[last].pos + riff::kHeaderSize - start);
    source.Source().ReadAt(start, MutableBytes(window.data(), span));
    for (std::size_t k = n; k <= last; ++k) {
      const SourceChunk& c = chunks[k];
      const std::uint8_t* h = window.data() + (c.pos - start);
      const FOURCC id = c.sound ? Writer::SoundChunkId() : writer.ChunkId();
      if (GetU32(h) != id || GetU32(h + 4) != c.size || (c.sound && !writer.SoundChunkAsIs(c.size)))
        return k - first;
    }
    n = last + 1;
    if (n == chunks.size() || !Follows(chunks[last], chunks[n]) ||
        chunks[n].pos + riff::Footprint(chunks[n].size) - runStart > kMaxRunBytes)
      return n - first;
  }
}

void Copy(const Reader& source, Writer& writer, SoundCopy& sound, ProgressReporter& reporter) {
  const StreamInfo& video = source.Video();
  StreamHeader header = HeaderFrom(video);
  header.handler = video.handler;
  header.quality = video.quality;
  header.format = video.format;
  writer.SetStream(std::move(header));
  sound.SetStream(writer);
  const FileOrder order(source, sound.Copied());
  std::vector<std::uint8_t> window(kHeaderWindow);
  std::size_t framesDone = 0;
  for (std::size_t i = 0; i < order.chunks.size();) {
    // Coded sound goes between the runs: a run never spans a source chunk of sound.
    if (!sound.Copied())
      sound.WriteBefore(order.chunks[i].pos, writer);
    const std::size_t run = LaidOutRun(source, order.chunks, i, writer, window);
    std::size_t went = 1;
    if (run > 0) {
      went = writer.WriteChunksFrom(source.Source(), std::span(order.chunks).subspan(i, run));
    } else if (const SourceChunk& c = order.chunks[i]; c.sound) {
      writer.WriteSound(source.ReadSound(order.index[i])); // split, or a whole number of blocks
    } else {
      // Another chunk id, which gets the writer's, or a header that disagrees with the index,
      // which FrameData reports.
      writer.WriteFrameFrom(source.Source(), source.FrameData(order.index[i]), c.size, c.key);
    }
    for (std::size_t k = i; k < i + went; ++k)
      framesDone += order.chunks[k].sound ? 0 : 1;
    i += went;
    if (framesDone > 0)
      reporter.Done(framesDone - 1);
  }
  if (!sound.Copied())
    sound.WriteRest(writer);
}

void Encode(const Reader& source, const Codec& target, const SaveSettings& settings, Writer& writer,
            SoundCopy& sound, ProgressReporter& reporter) {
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
  encodeSettings.rate = video.rate;
  encodeSettings.scale = video.scale;
  encodeSettings.offline = true;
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

  const std::size_t stride = win32::DibStride(input.header.biWidth, input.header.biBitCount);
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
    sound.WriteBefore(frames[n].pos, writer);
    chunk.resize(frames[n].size);
    source.ReadFrame(n, chunk);
    const auto position = static_cast<std::int64_t>(n);
    bool forceKey = KeyFrameDue(position, lastKey, settings.keyFrameEvery);
    const bool last = n + 1 == frames.size();
    if (chunk.empty() && (!RepeatAsPicture(forceKey, last) || !havePicture)) {
      writer.WriteFrame({}, false); // the previous picture again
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
    if (key)
      lastKey = position;
    reporter.Done(n);
  }
  sound.WriteRest(writer);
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

  SoundCopy sound(source, settings);
  TempFile temp(path);
  std::unique_ptr<OutputFile> file = temp.TakeFile();
  FileDescriptor written = file->Duplicate();
  Writer writer(std::move(file), settings.writer);
  ProgressReporter reporter(progress, source.Frames().size(), "the save");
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
