// Saving a file's PCM sound as MP3 (AVISaveV and AVISaveHeldV with sound options, qvr-avi convert
// --audio-codec mp3), read back by FFmpeg: the tone keeps its pitch, level and length, the pictures
// stay as they were, and the stream is laid out as FFmpeg lays out MP3 in AVI.
#include "AviTestSupport.h"
#include "Ffmpeg.h"
#include "Process.h"
#include "ToolRun.h"
#include "avifile/AVIFile.h"
#include "avifile/Reader.h"
#include "avifile/Writer.h"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <numbers>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using avifile::Reader;
using avitest::Bytes;

constexpr std::uint32_t kRate = 48000;
constexpr int kFrameRate = 10;
constexpr int kFrames = 30;
constexpr std::size_t kSamplesPerFrame = kRate / kFrameRate;
constexpr double kToneHz = 1000;
constexpr double kToneDb = -12;
constexpr std::size_t kMp3Frame = 1152;
constexpr std::size_t kCoderDelay = 1393;

// A recording's first pass: 64 x 48 pictures, each with its tenth of a second of a stereo tone
// (of `bits`-bit samples) written with it.
void WriteSource(const std::string& path, std::uint16_t bits = 16) {
  avifile::Writer writer(
      std::make_unique<avifile::OutputFile>(path, avifile::OutputFile::Mode::Replace));
  const avitest::Picture picture = avitest::Picture::Make(64, 48, 24);
  avifile::StreamHeader video;
  video.handler = avifile::Fcc("DIB ");
  video.rate = kFrameRate;
  video.format = picture.Format();
  writer.SetStream(video);
  writer.SetSoundStream(avifile::PcmSoundHeader(2, kRate, bits));
  const double amplitude = std::pow(10, kToneDb / 20);
  std::size_t t = 0;
  for (int n = 0; n < kFrames; ++n) {
    Bytes sound;
    for (std::size_t k = 0; k < kSamplesPerFrame; ++k, ++t) {
      const double x = amplitude * std::sin(2 * std::numbers::pi * kToneHz * double(t) / kRate);
      for (int channel = 0; channel < 2; ++channel) {
        if (bits == 8) {
          sound.push_back(static_cast<std::uint8_t>(std::lround(128 + 127 * x)));
        } else {
          const auto s = static_cast<std::uint16_t>(std::lround(32767 * x));
          sound.push_back(static_cast<std::uint8_t>(s));
          sound.push_back(static_cast<std::uint8_t>(s >> 8));
        }
      }
    }
    writer.WriteFrame(avitest::SceneFrame(picture, n), true, sound);
  }
  writer.Finish();
}

// AVISaveV (or AVISaveHeldV) of the file's video and sound with these options.
HRESULT Save(const std::string& from, const std::string& to, AVICOMPRESSOPTIONS* video,
             AVICOMPRESSOPTIONS* sound, bool held = false) {
  PAVIFILE file = nullptr;
  PAVISTREAM streams[2] = {nullptr, nullptr};
  HRESULT result = AVIFileOpen(&file, from.c_str(), OF_READ, nullptr);
  if (result == AVIERR_OK)
    result = AVIFileGetStream(file, &streams[0], streamtypeVIDEO, 0);
  if (result == AVIERR_OK)
    result = AVIFileGetStream(file, &streams[1], streamtypeAUDIO, 0);
  if (result == AVIERR_OK) {
    AVICOMPRESSOPTIONS* options[2] = {video, sound};
    int fd = -1;
    result = held ? AVISaveHeldV(to.c_str(), nullptr, nullptr, 2, streams, options, &fd)
                  : AVISaveV(to.c_str(), nullptr, nullptr, 2, streams, options);
    if (fd >= 0)
      close(fd);
  }
  AVIStreamRelease(streams[1]);
  AVIStreamRelease(streams[0]);
  AVIFileRelease(file);
  return result;
}

AVICOMPRESSOPTIONS SoundOptions(DWORD handler) {
  AVICOMPRESSOPTIONS o{};
  o.fccType = streamtypeAUDIO;
  o.fccHandler = handler;
  return o;
}

// The left channel as FFmpeg decodes it, in full scale.
std::vector<double> FfmpegLeft(const std::string& path) {
  auto r = qvrtest::Run(
      {"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-map", "0:a:0", "-f", "s16le", "-"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::vector<double> left;
  for (std::size_t k = 0; 4 * k + 1 < r.out.size(); ++k) {
    const auto lo = std::uint8_t(r.out[4 * k]), hi = std::uint8_t(r.out[4 * k + 1]);
    left.push_back(double(std::int16_t(lo | hi << 8)) / 32768);
  }
  return left;
}

// Of the second from `from` samples on: the tone's frequency from its rising zero crossings, and
// its level in dB of full scale (a sine's peak, from its RMS).
struct Tone {
  double hz = 0;
  double db = -200;
};
Tone Measure(const std::vector<double>& x, std::size_t from) {
  Tone tone;
  if (x.size() < from + kRate)
    return tone;
  std::vector<double> crossings;
  double power = 0;
  for (std::size_t k = from + 1; k < from + kRate; ++k) {
    power += x[k] * x[k];
    if (x[k - 1] < 0 && x[k] >= 0)
      crossings.push_back(double(k - 1) + x[k - 1] / (x[k - 1] - x[k]));
  }
  if (crossings.size() > 1)
    tone.hz = kRate * double(crossings.size() - 1) / (crossings.back() - crossings.front());
  tone.db = 20 * std::log10(std::sqrt(2 * power / (kRate - 1)));
  return tone;
}

std::string ProbeSound(const std::string& path) {
  return qvrtest::Run({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                       "stream=codec_name,sample_rate,channels,bit_rate", "-of",
                       "default=noprint_wrappers=1", path})
      .out;
}

// The frames' stored bytes.
std::vector<Bytes> Frames(const Reader& reader) {
  std::vector<Bytes> frames;
  for (std::size_t n = 0; n < reader.Frames().size(); ++n)
    frames.push_back(reader.ReadFrame(n));
  return frames;
}

struct Mp3Case {
  std::string name;
  FOURCC video; // the codec of the saved pictures; 0: copied (null options)
  bool held;
};

class Mp3Save : public testing::TestWithParam<Mp3Case> {};

// Against the same save with PCM sound: the pictures are the same; the sound is 192 kb/s MP3 that
// FFmpeg reads without a word, with the tone's pitch and level, the length of the PCM within a
// frame and the coder's delay, one frame per chunk, each near the pictures of its time; the
// headers are FFmpeg's own for MP3 in AVI.
TEST_P(Mp3Save, CodesTheToneAndLeavesThePictures) {
#ifndef QVR_H264
  GTEST_SKIP() << "a build without FFmpeg's libraries has no MP3";
#endif
  if (!qvrtest::HaveFfmpeg())
    GTEST_SKIP() << "FFmpeg is not installed";
  qvrtest::TempDir dir;
  WriteSource(dir / "in.avi");
  AVICOMPRESSOPTIONS video{};
  video.fccType = streamtypeVIDEO;
  video.fccHandler = GetParam().video;
  video.dwQuality = ICQUALITY_DEFAULT;
  AVICOMPRESSOPTIONS* videoOptions = GetParam().video ? &video : nullptr;
  AVICOMPRESSOPTIONS pcm = SoundOptions(WAVE_FORMAT_PCM), mp3 = SoundOptions(AVISOUND_MP3);
  ASSERT_EQ(Save(dir / "in.avi", dir / "pcm.avi", videoOptions, &pcm, GetParam().held), 0)
      << AVIFileLastError();
  ASSERT_EQ(Save(dir / "in.avi", dir / "mp3.avi", videoOptions, &mp3, GetParam().held), 0)
      << AVIFileLastError();

  EXPECT_EQ(ProbeSound(dir / "mp3.avi"),
            "codec_name=mp3\nsample_rate=48000\nchannels=2\nbit_rate=192000\n");
  EXPECT_EQ(qvrtest::FfmpegWarnings(dir / "mp3.avi"), "");
  const std::vector<double> before = FfmpegLeft(dir / "pcm.avi");
  const std::vector<double> after = FfmpegLeft(dir / "mp3.avi");
  ASSERT_EQ(before.size(), kFrames * kSamplesPerFrame);
  EXPECT_GE(after.size(), before.size());
  EXPECT_LE(after.size(), before.size() + kMp3Frame + kCoderDelay);
  const Tone tone = Measure(after, kRate);
  EXPECT_NEAR(tone.hz, kToneHz, kToneHz / 100);
  EXPECT_NEAR(tone.db, Measure(before, kRate).db, 0.5);

  const Reader pcmFile(dir / "pcm.avi"), mp3File(dir / "mp3.avi");
  EXPECT_EQ(Frames(mp3File), Frames(pcmFile)) << "the pictures changed";
  const avifile::StreamInfo& s = mp3File.Sound();
  EXPECT_EQ(s.scale, kMp3Frame);
  EXPECT_EQ(s.rate, kRate);
  EXPECT_EQ(s.sampleSize, 0u);
  EXPECT_EQ(s.length, mp3File.SoundChunks().size());
  for (const avifile::Frame& c : mp3File.SoundChunks())
    EXPECT_EQ(c.size, 576u); // 192 kb/s at 48 kHz: 576 bytes a frame, never padded
  // Each picture has the sound of its time before it, late by what the coder holds back (its
  // delay and up to two frames).
  std::size_t chunk = 0;
  for (std::size_t n = 0; n < mp3File.Frames().size(); ++n) {
    while (chunk < mp3File.SoundChunks().size() &&
           mp3File.SoundChunks()[chunk].pos < mp3File.Frames()[n].pos)
      ++chunk;
    const auto heard = static_cast<long>(chunk * kMp3Frame);
    const auto shown = static_cast<long>(n * kSamplesPerFrame);
    EXPECT_LE(std::labs(heard - shown), long(2 * kMp3Frame + kCoderDelay)) << "picture " << n;
  }

  // FFmpeg writes the same 'strf' for the same sound.
  auto made = qvrtest::Run({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                            "sine=frequency=1000:sample_rate=48000:duration=1", "-ac", "2", "-c:a",
                            "libmp3lame", "-b:a", "192k", dir / "ffmpeg.avi"});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  const Reader ffmpegs(dir / "ffmpeg.avi");
  EXPECT_EQ(s.format, ffmpegs.Sound().format);
  EXPECT_EQ(s.sampleSize, ffmpegs.Sound().sampleSize);
  EXPECT_EQ(double(s.rate) / s.scale, double(ffmpegs.Sound().rate) / ffmpegs.Sound().scale);

  // Sound that is MP3 already is copied as it is.
  AVICOMPRESSOPTIONS again = SoundOptions(AVISOUND_MP3);
  ASSERT_EQ(Save(dir / "mp3.avi", dir / "again.avi", nullptr, &again), 0) << AVIFileLastError();
  const Reader copied(dir / "again.avi");
  ASSERT_EQ(copied.SoundChunks().size(), mp3File.SoundChunks().size());
  for (std::size_t k = 0; k < copied.SoundChunks().size(); ++k)
    EXPECT_EQ(copied.ReadSound(k), mp3File.ReadSound(k)) << "chunk " << k;
}

INSTANTIATE_TEST_SUITE_P(Saves, Mp3Save,
                         testing::Values(Mp3Case{"copiedPictures", 0, false},
                                         Mp3Case{"codedPicturesHeld", avifile::Fcc("msvc"), true}),
                         [](const auto& info) { return info.param.name; });

// Sound options that cannot be met fail with their code and leave no file.
TEST(Mp3Save, RefusedSoundLeavesNoFile) {
  qvrtest::TempDir dir;
  WriteSource(dir / "in16.avi");
  WriteSource(dir / "in8.avi", 8);
  struct Case {
    const char* source;
    DWORD handler;
    HRESULT expected;
  };
  for (const Case& c : {
#ifdef QVR_H264
           Case{"in8.avi", AVISOUND_MP3, AVIERR_CANTCOMPRESS},
#else
           Case{"in16.avi", AVISOUND_MP3, AVIERR_NOCOMPRESSOR},
#endif
           Case{"in16.avi", 0x1234, AVIERR_NOCOMPRESSOR}}) {
    AVICOMPRESSOPTIONS sound = SoundOptions(c.handler);
    EXPECT_EQ(Save(dir / c.source, dir / "out.avi", nullptr, &sound), c.expected)
        << c.source << " to " << c.handler;
    EXPECT_FALSE(AVIFileLastError().empty());
    EXPECT_FALSE(std::filesystem::exists(dir / "out.avi"));
  }
}

// qvr-avi convert --audio-codec mp3 codes the sound and copies the pictures (or says that the
// build cannot); a bad coding is a usage error.
TEST(QvrAviMp3, ConvertCodesTheSound) {
  qvrtest::TempDir dir;
  WriteSource(dir / "in.avi");
  auto r = qvrtest::Run(
      {QVR_AVI_TOOL, "convert", "--audio-codec", "aac", dir / "in.avi", dir / "out.avi"});
  EXPECT_TRUE(qvrtest::ExitedSaying(r, 2, "--audio-codec takes pcm or mp3"));
  r = qvrtest::Run(
      {QVR_AVI_TOOL, "convert", "--audio-codec", "mp3", dir / "in.avi", dir / "out.avi"});
#ifndef QVR_H264
  EXPECT_TRUE(
      qvrtest::ExitedSaying(r, 2, "--audio-codec mp3 needs a build with FFmpeg's libraries"));
  EXPECT_FALSE(std::filesystem::exists(dir / "out.avi"));
#else
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(Frames(Reader(dir / "out.avi")), Frames(Reader(dir / "in.avi")));
  if (!qvrtest::HaveFfmpeg())
    return;
  EXPECT_EQ(ProbeSound(dir / "out.avi"),
            "codec_name=mp3\nsample_rate=48000\nchannels=2\nbit_rate=192000\n");
  EXPECT_EQ(qvrtest::FfmpegWarnings(dir / "out.avi"), "");
#endif
}

} // namespace
