// qvr-record with sound, against private sound servers (PipeWire's pulse server and PulseAudio):
// tones played while recording are in the finished file at their frequency and level, the sound
// lasts as long as the pictures, and what goes wrong with the sound is told before any file is
// made, or (mid-recording) costs only the sound.
#include "Ffmpeg.h"
#include "Process.h"
#include "SoundServer.h"
#include "ToolRun.h"
#include "Xvfb.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <numbers>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace qvrtest {

void PrintTo(SoundServerKind kind, std::ostream* out) {
  *out << Name(kind);
}

} // namespace qvrtest

namespace {

namespace fs = std::filesystem;
using qvrtest::SoundServer;
using qvrtest::SoundServerKind;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What ffprobe says of a file's sound stream, and how long its pictures last.
struct Probed {
  std::string codec;
  int rate = 0;
  int channels = 0;
  double soundSeconds = 0;
  double pictureSeconds = 0;
};

Probed Probe(const std::string& path) {
  Probed p;
  auto r = qvrtest::Run({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                         "stream=codec_name,sample_rate,channels", "-of",
                         "default=noprint_wrappers=1:nokey=1", path});
  char codec[64] = {};
  std::sscanf(r.out.c_str(), "%63s %d %d", codec, &p.rate, &p.channels);
  p.codec = codec;
  // The sound's length from its samples; the pictures' from their count and rate.
  auto samples = qvrtest::Run({"ffmpeg", "-v", "error", "-i", path, "-map", "0:a", "-f", "s16le",
                               "-acodec", "pcm_s16le", "-"});
  p.soundSeconds = double(samples.out.size()) / 4 / 48000;
  // The frames the stream has, repeats too (FFmpeg decodes no picture for those).
  auto frames = qvrtest::Run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                              "stream=r_frame_rate,nb_frames", "-of",
                              "default=noprint_wrappers=1:nokey=1", path});
  int num = 0, den = 1;
  long long count = 0;
  std::sscanf(frames.out.c_str(), "%d/%d %lld", &num, &den, &count);
  if (num > 0)
    p.pictureSeconds = double(count) * den / num;
  return p;
}

// The left channel of the file's sound, from `from` seconds for `seconds`.
std::vector<double> Sound(const std::string& path, double from, double seconds) {
  auto r = qvrtest::Run({"ffmpeg", "-v", "error", "-i", path, "-map", "0:a", "-f", "s16le",
                         "-acodec", "pcm_s16le", "-"});
  std::vector<double> left;
  const std::size_t first = std::size_t(from * 48000), count = std::size_t(seconds * 48000);
  for (std::size_t k = first; k < first + count && 4 * k + 1 < r.out.size(); ++k) {
    const auto lo = std::uint8_t(r.out[4 * k]), hi = std::uint8_t(r.out[4 * k + 1]);
    left.push_back(double(std::int16_t(lo | hi << 8)) / 32768);
  }
  return left;
}

// The amplitude of the part of `x` at `hz`, give or take 1 %: over each 40 ms, the strongest of a
// Goertzel filter's answers at frequencies in that range, then the median of them (sound whose
// pitch a clock's follower moved by a fraction of a percent counts whole, and a loaded server that
// drops a few milliseconds now and then spoils a window or two, not the measure).
double Amplitude(const std::vector<double>& x, double hz) {
  constexpr std::size_t kWindow = 48000 / 25;
  std::vector<double> amplitudes;
  for (std::size_t at = 0; at + kWindow <= x.size(); at += kWindow) {
    double strongest = 0;
    for (int step = -5; step <= 5; ++step) {
      const double w = 2 * std::numbers::pi * hz * (1 + 0.002 * step) / 48000;
      double s1 = 0, s2 = 0;
      for (std::size_t k = at; k < at + kWindow; ++k) {
        const double s = x[k] + 2 * std::cos(w) * s1 - s2;
        s2 = s1;
        s1 = s;
      }
      strongest = std::max(strongest, 2 * std::sqrt(s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2) /
                                          double(kWindow));
    }
    amplitudes.push_back(strongest);
  }
  if (amplitudes.empty())
    return 0;
  std::nth_element(amplitudes.begin(), amplitudes.begin() + amplitudes.size() / 2,
                   amplitudes.end());
  return amplitudes[amplitudes.size() / 2];
}

double Db(double amplitude) {
  return 20 * std::log10(amplitude);
}

// The frequency of a lone tone, from its rising zero crossings: over each 100 ms, the crossings'
// count over the time they span, then the median of them (a loaded server that drops a few
// milliseconds now and then leaves a click, whose ringing spoils a window or two, not the
// measure).
double Frequency(const std::vector<double>& x) {
  constexpr std::size_t kWindow = 48000 / 10;
  std::vector<double> frequencies;
  for (std::size_t at = 0; at + kWindow <= x.size(); at += kWindow) {
    std::vector<double> crossings;
    for (std::size_t k = at + 1; k < at + kWindow; ++k)
      if (x[k - 1] < 0 && x[k] >= 0)
        crossings.push_back(double(k - 1) + x[k - 1] / (x[k - 1] - x[k]));
    if (crossings.size() >= 2)
      frequencies.push_back(48000 * double(crossings.size() - 1) /
                            (crossings.back() - crossings.front()));
  }
  if (frequencies.empty())
    return 0;
  std::nth_element(frequencies.begin(), frequencies.begin() + frequencies.size() / 2,
                   frequencies.end());
  return frequencies[frequencies.size() / 2];
}

class SoundRecord : public testing::TestWithParam<SoundServerKind> {
protected:
  void SetUp() override {
    if (!qvrtest::HaveFfmpeg())
      GTEST_SKIP() << "FFmpeg is needed to read the files back";
    server_ = std::make_unique<qvrtest::Xvfb>(160, 120, 24);
    sound_ = std::make_unique<SoundServer>(GetParam());
  }

  qvrtest::ProcessResult Record(std::vector<std::string> args) {
    args.insert(args.begin(), QVR_RECORD);
    return qvrtest::Run(args, Env(), dir_.Path());
  }
  std::vector<std::string> Env() const {
    std::vector<std::string> env = sound_->Env();
    env.push_back(server_->Env());
    return env;
  }

  std::unique_ptr<qvrtest::Xvfb> server_;
  std::unique_ptr<SoundServer> sound_;
  qvrtest::TempDir dir_;
};

TEST_P(SoundRecord, TonesPlayedWhileRecordingAreInTheFileAtTheirFrequencyAndLevel) {
  // What the desktop plays, alone, on qvr-record's own schedule.
  auto tone = sound_->StartTone(SoundServer::kSpeakers, 440, 6, -12);
  auto r = Record({"--audio", "--interval", "40", "--seconds", "3", "desktop.avi"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  Probed p = Probe(dir_ / "desktop.avi");
  EXPECT_EQ(p.codec, "pcm_s16le");
  EXPECT_EQ(p.rate, 48000);
  EXPECT_EQ(p.channels, 2);
  EXPECT_NEAR(p.soundSeconds, p.pictureSeconds, 0.04) << "the sound lasts as long as the pictures";
  EXPECT_EQ(qvrtest::FfmpegWarnings(dir_ / "desktop.avi"), "");
  const auto middle = Sound(dir_ / "desktop.avi", 1, 1.5);
  EXPECT_NEAR(Frequency(middle), 440, 4.4);
  EXPECT_NEAR(Db(Amplitude(middle, 440)), -12, 0.5);

  // The desktop and the microphone, mixed, on the component's timer.
  tone = sound_->StartTone(SoundServer::kSpeakers, 440, 6, -12);
  auto voice = sound_->StartTone(SoundServer::kMicFeed, 1000, 6, -6);
  r = Record({"--audio", "--mic", "--timer", "--interval", "40", "--seconds", "3", "both.avi"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  p = Probe(dir_ / "both.avi");
  EXPECT_NEAR(p.soundSeconds, p.pictureSeconds, 0.04);
  const auto mixed = Sound(dir_ / "both.avi", 1, 1.5);
  EXPECT_NEAR(Db(Amplitude(mixed, 440)), -12, 0.5);
  EXPECT_NEAR(Db(Amplitude(mixed, 1000)), -6, 0.5);
}

// When each flash shows in the file's pictures, and each beep in its sound, in seconds.
std::vector<double> FlashTimes(const std::string& path, int fps) {
  auto r = qvrtest::Run({"ffmpeg", "-v", "error", "-i", path, "-vf",
                         "fps=" + std::to_string(fps) + ",scale=16:12", "-f", "rawvideo",
                         "-pix_fmt", "gray", "-"});
  std::vector<double> times;
  constexpr std::size_t kFrame = 16 * 12;
  bool white = false;
  for (std::size_t n = 0; (n + 1) * kFrame <= r.out.size(); ++n) {
    long sum = 0;
    for (std::size_t k = 0; k < kFrame; ++k)
      sum += std::uint8_t(r.out[n * kFrame + k]);
    const bool now = sum > long(kFrame) * 128;
    if (now && !white)
      times.push_back(double(n) / fps);
    white = now;
  }
  return times;
}

std::vector<double> BeepTimes(const std::string& path) {
  const std::vector<double> left = Sound(path, 0, 1e6);
  std::vector<double> times;
  std::size_t quiet = 0;
  for (std::size_t k = 0; k < left.size(); ++k) {
    if (std::abs(left[k]) > 0.1) {
      if (quiet > 48000 / 5)
        times.push_back(double(k) / 48000);
      quiet = 0;
    } else {
      ++quiet;
    }
  }
  return times;
}

// Beeps and flashes of the screen at the same moments (one program makes both) land in the file
// at the same times: a flash shows from the first frame taken after it, so each beep comes up to
// a frame interval before its flash, and the sync may add 20 ms either way.
TEST_P(SoundRecord, BeepsLandWithTheirFlashes) {
  qvrtest::Child beeps({BEEP_FLASH, SoundServer::kSpeakers, "6", "0.7"}, Env(), dir_.Path(),
                       dir_ / "beeps.log");
  auto r = Record({"--audio", "--interval", "33", "--seconds", "6", "--no-cursor", "sync.avi"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  ASSERT_EQ(beeps.Wait(std::chrono::seconds(10)), 0) << ReadFile(dir_ / "beeps.log");
  const std::vector<double> flashes = FlashTimes(dir_ / "sync.avi", 1000 / 33);
  const std::vector<double> sounds = BeepTimes(dir_ / "sync.avi");
  ASSERT_EQ(flashes.size(), 6u);
  ASSERT_EQ(sounds.size(), 6u);
  std::vector<double> offsets;
  for (std::size_t k = 0; k < flashes.size(); ++k)
    offsets.push_back(sounds[k] - flashes[k]);
  std::vector<double> sorted = offsets;
  std::sort(sorted.begin(), sorted.end());
  const double median = sorted[sorted.size() / 2];
  std::string all;
  for (double o : offsets)
    all += std::to_string(int(std::lround(o * 1000))) + " ms ";
  EXPECT_LE(median, 0.020) << all;
  EXPECT_GE(median, -0.033 - 0.020) << all;
}

INSTANTIATE_TEST_SUITE_P(Servers, SoundRecord,
                         testing::Values(SoundServerKind::PipeWire, SoundServerKind::PulseAudio),
                         [](const auto& info) { return qvrtest::Name(info.param); });

class SoundFaults : public SoundRecord {};

TEST_P(SoundFaults, WhatCannotBeRecordedIsToldBeforeAnyFileAndALostServerCostsOnlyTheSound) {
  auto listed = qvrtest::Run({QVR_RECORD, "--list-audio"}, Env());
  ASSERT_EQ(listed.exitCode, 0) << listed.err;
  EXPECT_NE(listed.out.find(std::string(SoundServer::kSpeakers) + ".monitor\tmonitor (default)"),
            std::string::npos)
      << listed.out;
  EXPECT_NE(listed.out.find(std::string(SoundServer::kMic) + "\tinput (default)"),
            std::string::npos)
      << listed.out;

  EXPECT_TRUE(
      qvrtest::ExitedSaying(Record({"--audio-source", "nothing.here", "--frames", "3", "x.avi"}), 2,
                            "qvr-record: no sound source is named \"nothing.here\" (qvr-record "
                            "--list-audio lists them)"));
  EXPECT_FALSE(fs::exists(dir_ / "x.avi"));

  auto tone = sound_->StartTone(SoundServer::kSpeakers, 440, 20, -12);
  // Killed: repair keeps the sound that was written with the frames, up to the same moment (the
  // sound goes out a fifth of a second behind the pictures).
  {
    const qvrtest::Child killed({QVR_RECORD, "--audio", "--interval", "40", "killed.avi"}, Env(),
                                dir_.Path());
    std::this_thread::sleep_for(std::chrono::milliseconds(3300));
  } // killed with SIGKILL
  auto repaired =
      qvrtest::Run({QVR_AVI_TOOL, "repair", dir_ / "killed.avi", dir_ / "fixed.avi"}, Env());
  ASSERT_EQ(repaired.exitCode, 0) << repaired.err;
  Probed p = Probe(dir_ / "fixed.avi");
  EXPECT_GT(p.pictureSeconds, 2.0);
  EXPECT_NEAR(p.soundSeconds, p.pictureSeconds - 0.2, 0.1);
  EXPECT_EQ(qvrtest::FfmpegWarnings(dir_ / "fixed.avi"), "");
  EXPECT_NEAR(Db(Amplitude(Sound(dir_ / "fixed.avi", 0.5, 1), 440)), -12, 0.5);

  // The sound server goes away during the recording: one warning, the pictures go on, and the
  // sound, silent from then, is as long as they are.
  qvrtest::Child recording(
      {QVR_RECORD, "--audio", "--interval", "40", "--seconds", "3", "lost.avi"}, Env(), dir_.Path(),
      dir_ / "lost.log");
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  sound_->Kill();
  ASSERT_EQ(recording.Wait(std::chrono::seconds(20)), 0) << ReadFile(dir_ / "lost.log");
  p = Probe(dir_ / "lost.avi");
  EXPECT_NEAR(p.pictureSeconds, 3, 0.2);
  EXPECT_NEAR(p.soundSeconds, p.pictureSeconds, 0.04);
  EXPECT_EQ(qvrtest::FfmpegWarnings(dir_ / "lost.avi"), "");
  const std::string log = ReadFile(dir_ / "lost.log");
  EXPECT_NE(log.find("the recording goes on with silence"), std::string::npos) << log;
  EXPECT_GT(Db(Amplitude(Sound(dir_ / "lost.avi", 0.2, 0.5), 440)), -13);

  // No sound server at all.
  sound_.reset();
  auto none = qvrtest::Run({QVR_RECORD, "--audio", "--frames", "3", "y.avi"},
                           {server_->Env(), "PULSE_SERVER=unix:/nonexistent/socket"}, dir_.Path());
  EXPECT_EQ(none.exitCode, 2) << none.err;
  EXPECT_NE(none.err.find("qvr-record: "), std::string::npos) << none.err;
  EXPECT_EQ(none.err.find('\n'), none.err.size() - 1) << "one line: " << none.err;
  EXPECT_FALSE(fs::exists(dir_ / "y.avi"));
}

// The finished file's sound in MP3: FFmpeg finds 192 kb/s MP3 with the tone at its frequency and
// level, as long as the pictures but for the coder's delay and the last frame's padding. A build
// without FFmpeg's libraries says so before any file is made.
class SoundRecordMp3 : public SoundRecord {};

TEST_P(SoundRecordMp3, TheFinishedFileCarriesTheToneInMp3) {
  EXPECT_TRUE(qvrtest::ExitedSaying(Record({"--audio", "--audio-codec", "ogg", "x.avi"}), 2,
                                    "qvr-record: --audio-codec takes pcm, mp3 or aac"));
#ifndef QVR_H264
  EXPECT_TRUE(qvrtest::ExitedSaying(Record({"--audio", "--audio-codec", "mp3", "x.avi"}), 2,
                                    "qvr-record: --audio-codec mp3 needs a build with FFmpeg's "
                                    "libraries (libavcodec with libmp3lame)"));
  EXPECT_FALSE(fs::exists(dir_ / "x.avi"));
#else
  auto tone = sound_->StartTone(SoundServer::kSpeakers, 440, 6, -12);
  auto r =
      Record({"--audio", "--audio-codec", "mp3", "--interval", "40", "--seconds", "3", "mp3.avi"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string path = dir_ / "mp3.avi";
  Probed p = Probe(path);
  EXPECT_EQ(p.codec, "mp3");
  EXPECT_EQ(p.rate, 48000);
  EXPECT_EQ(p.channels, 2);
  auto rate = qvrtest::Run({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                            "stream=bit_rate", "-of", "default=noprint_wrappers=1:nokey=1", path});
  EXPECT_EQ(rate.out, "192000\n");
  constexpr double kMp3Slack = (1152.0 + 1393.0) / 48000;
  EXPECT_GE(p.soundSeconds, p.pictureSeconds - 0.04);
  EXPECT_LE(p.soundSeconds, p.pictureSeconds + 0.04 + kMp3Slack);
  EXPECT_EQ(qvrtest::FfmpegWarnings(path), "");
  const auto middle = Sound(path, 1, 1.5);
  EXPECT_NEAR(Frequency(middle), 440, 4.4);
  EXPECT_NEAR(Db(Amplitude(middle, 440)), -12, 0.5);
#endif
}

INSTANTIATE_TEST_SUITE_P(PipeWire, SoundRecordMp3, testing::Values(SoundServerKind::PipeWire),
                         [](const auto& info) { return qvrtest::Name(info.param); });

INSTANTIATE_TEST_SUITE_P(PipeWire, SoundFaults, testing::Values(SoundServerKind::PipeWire),
                         [](const auto& info) { return qvrtest::Name(info.param); });

} // namespace
