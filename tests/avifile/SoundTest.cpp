// A sound stream beside the video: written with its frames, read back by our reader and by
// FFmpeg's, kept by a cut file, by AVISave and by qvr-avi.
#include "AviTestSupport.h"
#include "Ffmpeg.h"
#include "Process.h"
#include "avifile/AVIFile.h"
#include "avifile/Error.h"
#include "avifile/Reader.h"
#include "avifile/Writer.h"

#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <set>
#include <sstream>

namespace {

using avifile::Fcc;
using avifile::IndexKind;
using avifile::Reader;
using avifile::Writer;
using avitest::Bytes;
using avitest::Picture;

constexpr std::uint32_t kSampleRate = 48000;
constexpr std::size_t kBlock = 4; // 16-bit stereo
constexpr std::uint32_t kFrameRate = 10;
constexpr std::size_t kSoundPerFrame = kSampleRate / kFrameRate * kBlock;

// `blocks` blocks of 16-bit stereo noise, different for each `seed`.
Bytes Noise(std::size_t blocks, unsigned seed) {
  std::mt19937 random(seed);
  Bytes bytes(blocks * kBlock);
  for (std::uint8_t& b : bytes)
    b = static_cast<std::uint8_t>(random());
  return bytes;
}

std::uint64_t Fnv1a(const Bytes& bytes) {
  std::uint64_t h = 14695981039346656037ull;
  for (std::uint8_t b : bytes) {
    h ^= b;
    h *= 1099511628211ull;
  }
  return h;
}

std::unique_ptr<Writer> OpenWriter(const std::string& path, avifile::WriterOptions options = {}) {
  return std::make_unique<Writer>(
      std::make_unique<avifile::OutputFile>(path, avifile::OutputFile::Mode::Replace), options);
}

avifile::StreamHeader VideoHeader(const Picture& picture) {
  avifile::StreamHeader h;
  h.handler = Fcc("DIB ");
  h.rate = kFrameRate;
  h.format = picture.Format();
  return h;
}

Bytes Concat(const Reader& reader) {
  Bytes all;
  for (std::size_t n = 0; n < reader.SoundChunks().size(); ++n) {
    Bytes chunk = reader.ReadSound(n);
    all.insert(all.end(), chunk.begin(), chunk.end());
  }
  return all;
}

// What ffprobe says of the first audio stream.
struct ProbedSound {
  std::string codec;
  int sampleRate = 0;
  int channels = 0;
  long samples = 0; // the stream's length as FFmpeg takes it from the header
};

ProbedSound ProbeSound(const std::string& path) {
  auto r = qvrtest::Run({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                         "stream=codec_name,sample_rate,channels,nb_frames", "-of",
                         "default=noprint_wrappers=1", path});
  ProbedSound p;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    auto eq = line.find('=');
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "codec_name")
      p.codec = value;
    else if (key == "sample_rate")
      p.sampleRate = std::stoi(value);
    else if (key == "channels")
      p.channels = std::stoi(value);
    else if (key == "nb_frames" && value != "N/A")
      p.samples = std::stol(value);
  }
  return p;
}

// The samples FFmpeg decodes from the first audio stream, as 16-bit little-endian.
Bytes FfmpegSamples(const std::string& path) {
  auto r = qvrtest::Run(
      {"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-map", "0:a:0", "-f", "s16le", "-"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return Bytes(r.out.begin(), r.out.end());
}

// What FFmpeg says when it decodes the file, less the note that a WAVEFORMATEX names no speaker
// layout, which it prints for the PCM files it writes itself too.
std::string FfmpegWarnings(const std::string& path) {
  std::istringstream lines(qvrtest::FfmpegWarnings(path));
  std::string rest;
  for (std::string line; std::getline(lines, line);)
    if (line.find("Guessed Channel Layout") == std::string::npos)
      rest += line + "\n";
  return rest;
}

// FFmpeg reads the file without a word, finds 48 kHz stereo PCM of the right length and decodes
// exactly `samples`.
void ExpectFfmpegHears(const std::string& path, const Bytes& samples) {
  if (!qvrtest::HaveFfmpeg())
    return;
  EXPECT_EQ(FfmpegWarnings(path), "");
  ProbedSound p = ProbeSound(path);
  EXPECT_EQ(p.codec, "pcm_s16le");
  EXPECT_EQ(p.sampleRate, 48000);
  EXPECT_EQ(p.channels, 2);
  EXPECT_EQ(p.samples, long(samples.size() / kBlock));
  EXPECT_TRUE(FfmpegSamples(path) == samples) << "FFmpeg decodes other samples";
}

// A file without sound is what the writer wrote before it could write sound, byte for byte.
TEST(AviSound, FilesWithoutSoundAreUnchanged) {
  qvrtest::TempDir dir;
  struct Case {
    std::uint64_t riffLimit;
    std::size_t size;
    std::uint64_t hash;
  };
  for (const Case& c : {Case{std::uint64_t{1} << 30, 36304, 0x8304c9724fac6560},
                        Case{8192, 36080, 0x0e36cc93bbdd7aff}}) {
    const std::string path = dir / ("plain" + std::to_string(c.riffLimit) + ".avi");
    {
      avifile::WriterOptions options;
      options.riffLimit = c.riffLimit;
      options.superIndexEntries = 8;
      auto writer = OpenWriter(path, options);
      avifile::StreamHeader h;
      h.rate = 10;
      h.name = "video";
      BITMAPINFOHEADER bi{};
      bi.biSize = sizeof bi;
      bi.biWidth = 16;
      bi.biHeight = 8;
      bi.biPlanes = 1;
      bi.biBitCount = 24;
      bi.biSizeImage = 16 * 8 * 3;
      h.format.resize(sizeof bi);
      std::memcpy(h.format.data(), &bi, sizeof bi);
      writer->SetStream(h);
      for (int n = 0; n < 100; ++n) {
        Bytes f(n % 7 == 3 ? 0 : 384 + n % 5);
        for (std::size_t k = 0; k < f.size(); ++k)
          f[k] = static_cast<std::uint8_t>(n * 31 + int(k));
        writer->WriteFrame(f, n % 10 == 0);
      }
      writer->Finish();
    }
    Bytes bytes = avitest::ReadFileBytes(path);
    EXPECT_EQ(bytes.size(), c.size);
    EXPECT_EQ(Fnv1a(bytes), c.hash) << "riff limit " << c.riffLimit;
  }
}

struct SoundCase {
  std::string name;
  std::uint64_t riffLimit;
};

class SoundFile : public testing::TestWithParam<SoundCase> {};

// Sound with every frame (an empty repeat too), a frame without sound, more than half a second
// with one frame (split into chunks of half a second), and sound after the last frame: our reader
// and FFmpeg get back every sample, the headers count it, and AVI 1.0 and OpenDML alike index it.
TEST_P(SoundFile, CarriesEverySampleWrittenWithTheFrames) {
  qvrtest::TempDir dir;
  const std::string path = dir / "sound.avi";
  const Picture picture = Picture::Make(40, 30, 24);
  avifile::WriterOptions options;
  options.riffLimit = GetParam().riffLimit;
  options.superIndexEntries = 64;
  Bytes written;
  std::vector<Bytes> frames;
  {
    auto writer = OpenWriter(path, options);
    writer->SetStream(VideoHeader(picture));
    writer->SetSoundStream(avifile::PcmSoundHeader(2, kSampleRate, 16));
    for (int n = 0; n < 30; ++n) {
      frames.push_back(n % 9 == 4 ? Bytes{} : avitest::SceneFrame(picture, n));
      const std::size_t blocks = n == 7 ? 0 : n == 12 ? kSampleRate * 3 / 4 : 4800 + 8 * n;
      Bytes sound = Noise(blocks, unsigned(n));
      written.insert(written.end(), sound.begin(), sound.end());
      writer->WriteFrame(frames.back(), true, sound);
    }
    Bytes tail = Noise(1000, 99);
    written.insert(written.end(), tail.begin(), tail.end());
    writer->WriteSound(tail);
    EXPECT_EQ(writer->SoundLength(), written.size() / kBlock);
    writer->Finish();
  }

  Reader reader(path);
  EXPECT_EQ(reader.Index(), options.riffLimit < (1u << 30) ? IndexKind::OpenDml : IndexKind::Idx1);
  EXPECT_FALSE(reader.Walked());
  EXPECT_FALSE(reader.CutShort()) << reader.CutReason();
  if (options.riffLimit < (1u << 30)) {
    EXPECT_GT(reader.RiffCount(), 3u);
  }
  ASSERT_EQ(reader.Frames().size(), frames.size());
  for (std::size_t n = 0; n < frames.size(); ++n)
    EXPECT_EQ(reader.ReadFrame(n), frames[n]) << "frame " << n;
  ASSERT_EQ(reader.SoundStream(), 1);
  const avifile::StreamInfo& s = reader.Sound();
  EXPECT_EQ(s.type, Fcc("auds"));
  EXPECT_EQ(s.handler, 0u);
  EXPECT_EQ(s.scale, 4u);
  EXPECT_EQ(s.rate, 192000u);
  EXPECT_EQ(s.sampleSize, 4u);
  EXPECT_EQ(s.length, written.size() / kBlock);
  EXPECT_EQ(s.format, avifile::PcmSoundHeader(2, kSampleRate, 16).format);
  EXPECT_EQ(s.format.size(), 18u);
  EXPECT_EQ(reader.SoundLength(), written.size() / kBlock);
  std::uint32_t largest = 0;
  for (const avifile::Frame& c : reader.SoundChunks())
    largest = std::max(largest, c.size);
  EXPECT_EQ(largest, kSampleRate / 2 * kBlock); // the split second
  EXPECT_EQ(s.suggestedBufferSize, largest);
  EXPECT_TRUE(Concat(reader) == written);
  // The sound of a frame follows its frame's chunk directly.
  for (std::size_t n : {0u, 4u, 20u})
    EXPECT_EQ(reader.SoundChunks()[n].pos,
              reader.Frames()[n].pos + 8 + reader.Frames()[n].size + (reader.Frames()[n].size & 1));
  ExpectFfmpegHears(path, written);
}

INSTANTIATE_TEST_SUITE_P(Layouts, SoundFile,
                         testing::Values(SoundCase{"avi1", std::uint64_t{1} << 30},
                                         SoundCase{"openDml", 96 * 1024}),
                         [](const testing::TestParamInfo<SoundCase>& info) {
                           return info.param.name;
                         });

TEST(AviSound, WriterRefusesSoundItCannotCount) {
  qvrtest::TempDir dir;
  auto writer = OpenWriter(dir / "bad.avi");
  const Picture picture = Picture::Make(8, 8, 24);
  EXPECT_THROW(writer->SetSoundStream(avifile::PcmSoundHeader(2, kSampleRate, 16)),
               avifile::Error); // before the video stream
  writer->SetStream(VideoHeader(picture));
  avifile::SoundHeader noFormat = avifile::PcmSoundHeader(2, kSampleRate, 16);
  noFormat.format.resize(10);
  EXPECT_THROW(writer->SetSoundStream(noFormat), avifile::Error);
  avifile::SoundHeader noRate = avifile::PcmSoundHeader(2, kSampleRate, 16);
  noRate.rate = 0;
  EXPECT_THROW(writer->SetSoundStream(noRate), avifile::Error);
  EXPECT_THROW(writer->WriteSound(Noise(10, 1)), avifile::Error); // no sound stream
  writer->SetSoundStream(avifile::PcmSoundHeader(2, kSampleRate, 16));
  Bytes frame = avitest::SceneFrame(picture, 0);
  try {
    writer->WriteFrame(frame, true, Bytes(6)); // one and a half blocks
    ADD_FAILURE() << "a part of a block was written";
  } catch (const avifile::Error& e) {
    EXPECT_EQ(e.Code(), AVIERR_BADSIZE);
  }
  writer->WriteFrame(frame, true, Noise(4, 2));
  EXPECT_THROW(writer->SetSoundStream(avifile::PcmSoundHeader(1, 8000, 8)), avifile::Error);
  writer->Finish();
  Reader reader(dir / "bad.avi");
  EXPECT_EQ(reader.Frames().size(), 1u);
  EXPECT_EQ(reader.SoundLength(), 4u);
}

// Cut anywhere, a file keeps its sound up to the same point as its pictures: the sound of every
// frame recovered, at most the cut frame's own beyond it.
TEST(AviSound, ACutFileKeepsTheSoundOfTheFramesItKeeps) {
  qvrtest::TempDir dir;
  const Picture picture = Picture::Make(16, 12, 24);
  Bytes written;
  for (std::uint64_t riffLimit : {std::uint64_t{1} << 30, std::uint64_t{16} << 10}) {
    SCOPED_TRACE("riff limit " + std::to_string(riffLimit));
    const std::string path = dir / "full.avi";
    written.clear();
    {
      avifile::WriterOptions options;
      options.riffLimit = riffLimit;
      options.superIndexEntries = 16;
      auto writer = OpenWriter(path, options);
      writer->SetStream(VideoHeader(picture));
      writer->SetSoundStream(avifile::PcmSoundHeader(2, kSampleRate, 16));
      for (int n = 0; n < 30; ++n) {
        Bytes sound = Noise(kSoundPerFrame / kBlock / 8, unsigned(n)); // 1/80 s
        written.insert(written.end(), sound.begin(), sound.end());
        writer->WriteFrame(avitest::SceneFrame(picture, n), true, sound);
      }
      writer->Finish();
    }
    const Bytes full = avitest::ReadFileBytes(path);
    const std::size_t perFrame = written.size() / 30;
    Reader whole(path);
    std::set<std::uint64_t> cuts;
    std::mt19937 random(77);
    std::uniform_int_distribution<std::uint64_t> anywhere(whole.Frames().front().pos, full.size());
    for (int k = 0; k < 80; ++k)
      cuts.insert(anywhere(random));
    for (std::uint64_t cut : cuts) {
      SCOPED_TRACE("cut at " + std::to_string(cut));
      Reader reader(
          std::make_unique<avifile::MemorySource>(std::span<const std::uint8_t>(full.data(), cut)));
      const Bytes sound = Concat(reader);
      const std::size_t frames = reader.Frames().size();
      EXPECT_TRUE(std::equal(sound.begin(), sound.end(), written.begin()));
      EXPECT_GE(sound.size() + perFrame, frames * perFrame);
      EXPECT_LE(sound.size(), frames * perFrame);
    }
  }
}

// FFmpeg's files with sound: the video as before, the sound kept, a second sound stream passed
// over; in AVI 1.0 and in OpenDML.
TEST(AviSound, ReadsFfmpegsFilesWithSound) {
  if (!qvrtest::HaveFfmpeg())
    GTEST_SKIP() << "FFmpeg is not installed";
  qvrtest::TempDir dir;
  const std::string path = dir / "ffmpeg.avi";
  auto made =
      qvrtest::Run({"ffmpeg", "-nostdin",  "-v",       "error",
                    "-f",     "lavfi",     "-i",       "testsrc=size=64x48:rate=10",
                    "-f",     "lavfi",     "-i",       "sine=frequency=440:sample_rate=44100",
                    "-f",     "lavfi",     "-i",       "sine=frequency=880:sample_rate=22050",
                    "-map",   "0",         "-map",     "1",
                    "-map",   "2",         "-t",       "2",
                    "-c:v",   "rawvideo",  "-pix_fmt", "bgr24",
                    "-c:a",   "pcm_s16le", path});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  Reader reader(path);
  EXPECT_EQ(reader.Streams().size(), 3u);
  EXPECT_EQ(reader.VideoStream(), 0);
  EXPECT_EQ(reader.Frames().size(), 20u);
  ASSERT_EQ(reader.SoundStream(), 1);
  EXPECT_EQ(reader.Sound().rate, 44100u); // FFmpeg counts samples, one block each
  EXPECT_EQ(reader.Sound().sampleSize, 2u);
  EXPECT_FALSE(reader.Walked());
  EXPECT_EQ(Concat(reader), FfmpegSamples(path));
}

} // namespace
