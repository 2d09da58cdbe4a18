// qvr-avi export into MP4 and Matroska, read back by FFmpeg and played by Chromium: a recording
// of a square that moves and stands still (its repeats empty chunks) with a tone beside it. Every
// file decodes without a warning; the MP4 has its index before its data; each picture keeps its
// time and the file the recording's length; H.264 is copied NAL unit for NAL unit, other video
// coded close to its pictures; the sound is AAC in MP4 and the recorded PCM in Matroska; a full
// disk leaves no file behind.
#include "AviTestSupport.h"
#include "Ffmpeg.h"
#include "Process.h"
#include "ToolRun.h"
#include "avifile/Reader.h"
#include "avifile/Writer.h"
#include "avifile/codecs/Codec.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <numbers>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using avifile::Fcc;
using avitest::Bytes;
using avitest::Picture;

constexpr int kWidth = 320, kHeight = 240;
constexpr int kRate = 10;
constexpr int kFrames = 30;
constexpr std::uint32_t kSampleRate = 48000;
constexpr int kSquare = 64;
// Which picture each frame shows: the square moves, stands still for a second (repeats), moves
// again and stands for four frames before the last picture.
constexpr int kPictureOf[kFrames] = {0, 1, 2, 3, 4, 4,  4,  4,  4,  4,  4,  4,  4,  4,  4,
                                     5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 14, 14, 14, 14, 15};
constexpr std::uint8_t kBackground[3] = {60, 90, 120}; // blue, green, red
constexpr std::uint8_t kSquareColour[3] = {40, 200, 230};

int SquareX(int picture) {
  return 16 + 14 * picture;
}

// Picture `p` as bottom-up 24-bit rows (odd sizes too).
Bytes ScenePicture(int width, int height, int p) {
  const std::size_t stride = (std::size_t(width) * 3 + 3) / 4 * 4;
  Bytes rows(stride * std::size_t(height));
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const bool in = x >= SquareX(p) && x < SquareX(p) + kSquare && y >= 80 && y < 80 + kSquare;
      const std::uint8_t* c = in ? kSquareColour : kBackground;
      std::uint8_t* px = rows.data() + std::size_t(height - 1 - y) * stride + std::size_t(x) * 3;
      px[0] = std::uint8_t(c[0] + (x & 7));
      px[1] = c[1];
      px[2] = std::uint8_t(c[2] - (y & 7));
    }
  return rows;
}

// A tenth of a second of a 1 kHz stereo tone, from sample `t` on.
Bytes Tone(std::size_t t) {
  Bytes sound;
  for (std::size_t k = 0; k < kSampleRate / kRate; ++k, ++t) {
    const auto s = static_cast<std::uint16_t>(
        std::lround(8000 * std::sin(2 * std::numbers::pi * 1000 * double(t) / kSampleRate)));
    for (int channel = 0; channel < 2; ++channel) {
      sound.push_back(static_cast<std::uint8_t>(s));
      sound.push_back(static_cast<std::uint8_t>(s >> 8));
    }
  }
  return sound;
}

// The recording, in `codec` from pictures of `bits` bits (8: each pixel's green as its index into
// the picture's palette), with its
// repeats as empty chunks and, when asked, the tone written with each frame.
void WriteRecording(const std::string& path, FOURCC codec, int width, int height, int bits,
                    bool sound) {
  const Picture picture = Picture::Make(width, height, bits);
  const auto* c = avifile::codecs::FindCodec(codec);
  ASSERT_NE(c, nullptr) << avifile::FccText(codec);
  const auto input = avifile::codecs::VideoFormat::FromBytes(picture.Format());
  auto encoder = c->MakeEncoder(input, {});
  avifile::Writer writer(
      std::make_unique<avifile::OutputFile>(path, avifile::OutputFile::Mode::Replace));
  avifile::StreamHeader h;
  h.handler = c->Handler();
  h.rate = kRate;
  h.format = encoder->OutputFormat().Bytes();
  writer.SetStream(h);
  if (sound)
    writer.SetSoundStream(avifile::PcmSoundHeader(2, kSampleRate, 16));
  Bytes out;
  for (int n = 0; n < kFrames; ++n) {
    const Bytes tone = sound ? Tone(std::size_t(n) * kSampleRate / kRate) : Bytes{};
    if (n > 0 && kPictureOf[n] == kPictureOf[n - 1]) {
      writer.WriteFrame({}, false, tone);
      continue;
    }
    Bytes frame = ScenePicture(width, height, kPictureOf[n]);
    if (bits == 8) {
      Bytes indexed(picture.FrameBytes());
      const std::size_t stride24 = (std::size_t(width) * 3 + 3) / 4 * 4;
      for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
          indexed[std::size_t(y) * picture.Stride() + std::size_t(x)] =
              frame[std::size_t(y) * stride24 + std::size_t(x) * 3 + 1];
      frame = std::move(indexed);
    }
    const bool key = encoder->Encode(frame, n == 0, out);
    writer.WriteFrame(out, key, tone);
  }
  writer.Finish();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

// The hashes of the pictures FFmpeg gives at the recording's rate (its fps filter shows each
// picture for its time), one per frame.
std::vector<std::string> FramesAtRate(const std::string& path) {
  auto r =
      qvrtest::Run({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-map", "0:v", "-vf",
                    "fps=" + std::to_string(kRate), "-pix_fmt", "rgb24", "-f", "framemd5", "-"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::vector<std::string> hashes;
  for (const std::string& line : Lines(r.out))
    if (!line.empty() && line[0] != '#')
      hashes.push_back(line.substr(line.rfind(',') + 1));
  return hashes;
}

// The NAL units of the file's H.264 stream as FFmpeg hands them out in Annex B, without their
// start codes.
std::vector<std::string> NalUnits(const std::string& path) {
  auto r = qvrtest::Run({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-map", "0:v", "-c",
                         "copy", "-bsf:v", "h264_mp4toannexb", "-f", "h264", "-"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::vector<std::string> units;
  const std::string& s = r.out;
  std::size_t k = s.find(std::string("\0\0\1", 3));
  while (k != std::string::npos) {
    const std::size_t begin = k + 3;
    std::size_t next = s.find(std::string("\0\0\1", 3), begin);
    std::size_t end = next == std::string::npos ? s.size() : next;
    while (end > begin && s[end - 1] == '\0')
      --end;
    units.push_back(s.substr(begin, end - begin));
    k = next;
  }
  return units;
}

// ffprobe's value of `entry` for each packet of the stream `select` ("v", "a").
std::vector<double> PacketTimes(const std::string& path, const std::string& select,
                                const std::string& entry) {
  auto r = qvrtest::Run({"ffprobe", "-v", "error", "-select_streams", select, "-show_entries",
                         "packet=" + entry, "-of", "csv=p=0", path});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::vector<double> values;
  for (const std::string& line : Lines(r.out))
    values.push_back(std::stod(line));
  return values;
}

double FormatDuration(const std::string& path) {
  auto r = qvrtest::Run(
      {"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path});
  return std::stod(r.out);
}

std::string StreamEntry(const std::string& path, const std::string& select,
                        const std::string& entry) {
  auto r = qvrtest::Run({"ffprobe", "-v", "error", "-select_streams", select, "-show_entries",
                         "stream=" + entry, "-of", "csv=p=0", path});
  return r.out.substr(0, r.out.find('\n'));
}

// The sound as FFmpeg decodes it: 16-bit stereo at 48 kHz.
std::string DecodedSound(const std::string& path) {
  auto r = qvrtest::Run({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-map", "0:a", "-ar",
                         "48000", "-ac", "2", "-f", "s16le", "-"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return r.out;
}

std::string RecordedSound(const std::string& avi) {
  const avifile::Reader reader(avi);
  std::string all;
  for (std::size_t n = 0; n < reader.SoundChunks().size(); ++n) {
    const Bytes chunk = reader.ReadSound(n);
    all.append(chunk.begin(), chunk.end());
  }
  return all;
}

class Export : public testing::Test {
protected:
  void SetUp() override {
    if (!qvrtest::HaveFfmpeg())
      GTEST_SKIP() << "no ffmpeg";
  }
  qvrtest::ProcessResult Run(std::vector<std::string> args) {
    args.insert(args.begin(), {QVR_AVI_TOOL, "export"});
    return qvrtest::Run(args);
  }
  qvrtest::TempDir dir_;
};

// The H.264 recording in both containers: packets copied, times kept, the sound beside it.
TEST_F(Export, CopiesH264WithEachPictureAtItsTime) {
  const std::string avi = dir_ / "h264.avi";
  WriteRecording(avi, Fcc("H264"), kWidth, kHeight, 24, true);
  const std::vector<std::string> aviFrames = FramesAtRate(avi);
  ASSERT_EQ(aviFrames.size(), std::size_t(kFrames));
  const std::vector<std::string> aviUnits = NalUnits(avi);
  std::vector<double> pictureTimes;
  for (int n = 0; n < kFrames; ++n)
    if (n == 0 || kPictureOf[n] != kPictureOf[n - 1])
      pictureTimes.push_back(double(n) / kRate);

  for (const std::string name : {"out.mp4", "out.mkv"}) {
    SCOPED_TRACE(name);
    const std::string out = dir_ / name;
    auto r = Run({avi, out});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(qvrtest::FfmpegWarnings(out), "");
    EXPECT_EQ(NalUnits(out), aviUnits);
    EXPECT_EQ(FramesAtRate(out), aviFrames);
    // Repeats cost nothing: one packet per picture, at its frame's time.
    const std::vector<double> times = PacketTimes(out, "v", "pts_time");
    ASSERT_EQ(times.size(), pictureTimes.size());
    for (std::size_t k = 0; k < times.size(); ++k)
      EXPECT_NEAR(times[k], pictureTimes[k], 0.0005) << "picture " << k;
    EXPECT_NEAR(FormatDuration(out), double(kFrames) / kRate, 0.0005);

    const std::string sound = DecodedSound(out);
    const double seconds = double(sound.size()) / 4 / kSampleRate;
    EXPECT_NEAR(seconds, double(kFrames) / kRate, 1.0 / kRate);
    if (name == std::string("out.mp4")) {
      EXPECT_EQ(StreamEntry(out, "a", "codec_name,sample_rate,channels"), "aac,48000,2");
      const Bytes bytes = avitest::ReadFileBytes(out);
      const std::string text(bytes.begin(), bytes.end());
      EXPECT_LT(text.find("moov"), text.find("mdat"));
    } else {
      EXPECT_EQ(StreamEntry(out, "a", "codec_name"), "pcm_s16le");
      EXPECT_TRUE(sound == RecordedSound(avi)) << "the PCM differs from the recording's";
    }
  }
  // Nothing else is left beside them.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.Path()))
    names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"h264.avi", "out.mkv", "out.mp4"}));
}

// MP3 sound, recorded so (qvr-avi convert --audio-codec mp3) or asked for, is copied into
// Matroska and coded to AAC for MP4, as long as the pictures.
TEST_F(Export, KeepsOrCodesMp3Sound) {
  const std::string pcm = dir_ / "pcm.avi", mp3 = dir_ / "mp3.avi";
  WriteRecording(pcm, Fcc("H264"), kWidth, kHeight, 24, true);
  auto converted = qvrtest::Run({QVR_AVI_TOOL, "convert", "--audio-codec", "mp3", pcm, mp3});
  ASSERT_EQ(converted.exitCode, 0) << converted.err;
  struct Case {
    std::vector<std::string> args;
    const char* codec;
  };
  for (const Case& c :
       {Case{{mp3, dir_ / "copied.mkv"}, "mp3"}, Case{{mp3, dir_ / "coded.mp4"}, "aac"},
        Case{{"--audio-codec", "mp3", pcm, dir_ / "coded.mkv"}, "mp3"}}) {
    const std::string& out = c.args.back();
    SCOPED_TRACE(out);
    auto r = Run(c.args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(qvrtest::FfmpegWarnings(out), "");
    EXPECT_EQ(StreamEntry(out, "a", "codec_name"), c.codec);
    const double seconds = double(DecodedSound(out).size()) / 4 / kSampleRate;
    EXPECT_NEAR(seconds, double(kFrames) / kRate, 1.0 / kRate);
  }
  // Copied, the MP3 frames are the recording's.
  const avifile::Reader reader(mp3);
  EXPECT_EQ(PacketTimes(dir_ / "copied.mkv", "a", "size").size(), reader.SoundChunks().size());
}

// Video in our other codecs is decoded and coded to H.264, close to the recording's pictures; an
// odd size loses its last column and row, as the H.264 codec's recordings do.
TEST_F(Export, CodesOtherVideoToH264) {
  struct Case {
    FOURCC codec;
    int width, height, bits;
  };
  for (const Case& c : {Case{Fcc("msvc"), kWidth, kHeight, 24},
                        Case{Fcc("mrle"), kWidth, kHeight, 8}, Case{Fcc("DIB "), 321, 241, 24}}) {
    SCOPED_TRACE(avifile::FccText(c.codec));
    const std::string avi = dir_ / "in.avi", out = dir_ / "out.mp4";
    WriteRecording(avi, c.codec, c.width, c.height, c.bits, false);
    auto r = Run({"--quality", "10000", avi, out});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(qvrtest::FfmpegWarnings(out), "");
    const int width = c.width & ~1, height = c.height & ~1;
    EXPECT_EQ(StreamEntry(out, "v", "codec_name,width,height"),
              "h264," + std::to_string(width) + "," + std::to_string(height));
    EXPECT_EQ(PacketTimes(out, "v", "pts_time").size(), 16u); // the pictures, no repeats
    EXPECT_NEAR(FormatDuration(out), double(kFrames) / kRate, 0.0005);
    const std::string crop =
        "crop=" + std::to_string(width) + ":" + std::to_string(height) + ":0:0";
    auto theirs = qvrtest::Run({"ffmpeg", "-nostdin", "-v", "error", "-i", avi, "-vf",
                                crop + ",fps=10", "-f", "rawvideo", "-pix_fmt", "bgr24", "-"});
    auto ours = qvrtest::Run({"ffmpeg", "-nostdin", "-v", "error", "-i", out, "-vf", "fps=10", "-f",
                              "rawvideo", "-pix_fmt", "bgr24", "-"});
    const std::size_t frameBytes = std::size_t(width) * std::size_t(height) * 3;
    ASSERT_EQ(theirs.out.size(), frameBytes * kFrames) << theirs.err;
    ASSERT_EQ(ours.out.size(), frameBytes * kFrames) << ours.err;
    for (int n = 0; n < kFrames; ++n) {
      const auto at = std::ptrdiff_t(frameBytes) * n;
      const Bytes a(theirs.out.begin() + at, theirs.out.begin() + at + std::ptrdiff_t(frameBytes));
      const Bytes b(ours.out.begin() + at, ours.out.begin() + at + std::ptrdiff_t(frameBytes));
      EXPECT_GT(qvrtest::Psnr(a, b), 34.0) << "frame " << n;
    }
  }
}

// A GIF from a recording in another codec, at the rate and width asked for, as long as the AVI.
TEST_F(Export, MakesAGifAtTheRateAndWidthAskedFor) {
  const std::string avi = dir_ / "in.avi", out = dir_ / "out.gif";
  WriteRecording(avi, Fcc("msvc"), kWidth, kHeight, 24, false);
  auto r = Run({"--fps", "5", "--width", "80", avi, out});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(qvrtest::FfmpegWarnings(out), "");
  EXPECT_EQ(StreamEntry(out, "v", "codec_name,width"), "gif,80");
  EXPECT_NEAR(FormatDuration(out), double(kFrames) / kRate, 0.01);
}

// A name of another kind, or a sound that the container cannot take, is refused before the
// input is read (it does not exist); so is any failure to write, which leaves no file behind.
TEST_F(Export, RefusesWhatItCannotWrite) {
  const std::string missing = dir_ / "missing.avi";
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  for (const Case& c : {
           Case{{missing, dir_ / "out.webm"}, "export writes .mp4 (H.264, AAC), .mkv"},
           Case{{missing, dir_ / "out"}, "export writes .mp4"},
           Case{{"--audio-codec", "pcm", missing, dir_ / "out.mp4"}, "AAC or MP3"},
           Case{{"--audio-codec", "aac", missing, dir_ / "out.avi"}, "PCM or MP3"},
           Case{{"--codec", "msvc", missing, dir_ / "out.mkv"}, "as H.264"},
           Case{{"--fps", "10", missing, dir_ / "out.mp4"}, "--fps and --width are for a GIF"},
           Case{{"--codec", "msvc", missing, dir_ / "out.gif"}, "a GIF takes --fps and --width"},
       }) {
    SCOPED_TRACE(c.args.back());
    auto r = Run(c.args);
    EXPECT_TRUE(qvrtest::ExitedSaying(r, 2, c.says));
    EXPECT_EQ(r.err.find("missing.avi"), std::string::npos) << r.err;
  }
  auto r = Run({missing, dir_ / "out.mp4"});
  EXPECT_TRUE(qvrtest::ExitedSaying(r, 1, "missing.avi"));
  EXPECT_TRUE(std::filesystem::is_empty(dir_.Path()));
}

// On a disk too small for the file the export fails with the system's reason and leaves the
// folder as it was. Needs a small tmpfs, which root can mount.
TEST_F(Export, LeavesNoFileWhenTheDiskIsFull) {
  if (geteuid() != 0)
    GTEST_SKIP() << "mounting a small tmpfs needs root";
  const std::string avi = dir_ / "h264.avi", small = dir_ / "small";
  WriteRecording(avi, Fcc("H264"), kWidth, kHeight, 24, true);
  std::filesystem::create_directory(small);
  if (qvrtest::Run({"mount", "-t", "tmpfs", "-o", "size=48k", "tmpfs", small}).exitCode != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here";
  struct Unmount {
    std::string path;
    ~Unmount() { qvrtest::Run({"umount", path}); }
  } unmount{small};
  for (const std::string name : {"out.mp4", "out.mkv"}) {
    auto r = Run({avi, small + "/" + name});
    EXPECT_TRUE(qvrtest::ExitedSaying(r, 1, "No space left on device")) << name;
    EXPECT_TRUE(std::filesystem::is_empty(small)) << name;
  }
}

// What browser-video.py printed, by key (the first word after the file's name).
std::map<std::string, std::string> BrowserSaid(const std::string& output, const std::string& file) {
  std::map<std::string, std::string> said;
  for (const std::string& line : Lines(output)) {
    if (!line.starts_with(file + " "))
      continue;
    const std::string rest = line.substr(file.size() + 1);
    const std::size_t space = rest.find(' ');
    said[rest.substr(0, space)] = space == std::string::npos ? "" : rest.substr(space + 1);
  }
  return said;
}

// The mean colour (red, green, blue) of a rectangle of an RGBA picture, top row first.
std::vector<double> MeanColour(const Bytes& rgba, int width, int x0, int y0, int w, int h) {
  std::vector<double> sum(3, 0);
  for (int y = y0; y < y0 + h; ++y)
    for (int x = x0; x < x0 + w; ++x)
      for (int k = 0; k < 3; ++k)
        sum[std::size_t(k)] +=
            rgba[(std::size_t(y) * std::size_t(width) + std::size_t(x)) * 4 + std::size_t(k)];
  for (double& s : sum)
    s /= w * h;
  return sum;
}

// Chromium plays the MP4 with its sound: its length and size as recorded, the square where it
// stood at a moment in a still stretch and one in a moving one, sound decoded. Our H.264 AVI it
// refuses (media error 4), which is why there is an export.
TEST_F(Export, PlaysInChromium) {
  if (!qvrtest::HasProgram("chromium"))
    GTEST_SKIP() << "no chromium";
  const std::string avi = dir_ / "h264.avi", mp4 = dir_ / "out.mp4";
  WriteRecording(avi, Fcc("H264"), kWidth, kHeight, 24, true);
  auto r = Run({avi, mp4});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Frame 10 stands in the still second (picture 4), frame 18 moves (picture 8).
  const double still = 1.05, moving = 1.85;
  auto browser =
      qvrtest::Run({"/usr/bin/python3", QVR_BROWSER_VIDEO, dir_.Path(),
                    "out.mp4@" + std::to_string(still) + "," + std::to_string(moving), "h264.avi"});
  ASSERT_EQ(browser.exitCode, 0) << browser.err << browser.out;
  const auto said = BrowserSaid(browser.out, "out.mp4");
  EXPECT_EQ(said.at("error"), "0");
  EXPECT_NEAR(std::stod(said.at("duration")), double(kFrames) / kRate, 1.0 / kRate);
  EXPECT_EQ(said.at("size"), std::to_string(kWidth) + " " + std::to_string(kHeight));
  EXPECT_TRUE(said.at("played").starts_with("1 ")) << said.at("played");
  EXPECT_GT(std::stol(said.at("audio-bytes")), 0);
  for (const auto& [k, picture] : {std::pair{0, 4}, std::pair{1, 8}}) {
    SCOPED_TRACE(k == 0 ? "still" : "moving");
    const Bytes rgba = avitest::ReadFileBytes(dir_ / ("out.mp4." + std::to_string(k) + ".rgba"));
    ASSERT_EQ(rgba.size(), std::size_t(kWidth) * kHeight * 4);
    // Inside the square, and the background just left of it.
    const auto inside = MeanColour(rgba, kWidth, SquareX(picture) + 8, 88, kSquare - 16, 48);
    const auto left = MeanColour(rgba, kWidth, SquareX(picture) - 12, 88, 8, 48);
    const double squareRgb[3] = {kSquareColour[2] - 3.5, double(kSquareColour[1]),
                                 kSquareColour[0] + 3.5};
    const double backgroundRgb[3] = {kBackground[2] - 3.5, double(kBackground[1]),
                                     kBackground[0] + 3.5};
    for (std::size_t k = 0; k < 3; ++k) {
      EXPECT_NEAR(inside[k], squareRgb[k], 10) << "channel " << k;
      EXPECT_NEAR(left[k], backgroundRgb[k], 10) << "channel " << k;
    }
  }
  EXPECT_EQ(BrowserSaid(browser.out, "h264.avi").at("error").substr(0, 2), "4 ");
}

} // namespace
