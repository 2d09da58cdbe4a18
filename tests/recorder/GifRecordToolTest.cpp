// A recording that qvr-record makes of an Xvfb screen, exported as a GIF clip: FFmpeg reads the
// GIF's pictures as the recording's, each for as long as the recording shows it.
#include "Ffmpeg.h"
#include "Process.h"
#include "XClient.h"
#include "Xvfb.h"
#include "avifile/GifExport.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <gtest/gtest.h>
#include <numeric>
#include <thread>

namespace {

constexpr int kWidth = 160, kHeight = 120;

std::vector<std::vector<std::uint8_t>> Distinct(std::vector<std::vector<std::uint8_t>> pictures) {
  pictures.erase(std::unique(pictures.begin(), pictures.end()), pictures.end());
  return pictures;
}

TEST(GifRecordTool, ARecordingOfTheScreenBecomesAGif) {
  if (!qvrtest::HaveFfmpeg())
    GTEST_SKIP() << "needs ffmpeg and ffprobe";
  qvrtest::Xvfb server(kWidth, kHeight, 24, qvrtest::kWithoutDamage);
  qvrtest::TempDir dir;
  qvrtest::XClient client(server.Name());
  // Four bands of colour, and a box that moves over them while the recorder runs.
  std::vector<std::uint32_t> background(kWidth * kHeight);
  for (int i = 0; i < kWidth * kHeight; ++i)
    background[i] =
        std::array<std::uint32_t, 4>{0x204080, 0xE0C020, 0x10A050, 0xF0F0F0}[i / kWidth / 30];
  client.PutPixels(0, 0, kWidth, kHeight, background);
  client.Sync();

  qvrtest::Child recorder(
      {QVR_RECORD, "--interval", "100", "--frames", "12", "--no-cursor", dir / "clip.avi"},
      {server.Env()}, dir.Path());
  for (int step = 0; recorder.Running() && step < 200; ++step) {
    client.PutPixels(0, 0, kWidth, kHeight, background);
    client.PutPixels(step * 7 % (kWidth - 20), step * 3 % (kHeight - 16), 20, 16,
                     std::vector<std::uint32_t>(20 * 16, 0xC02030));
    client.Sync();
    std::this_thread::sleep_for(std::chrono::milliseconds(70));
  }
  ASSERT_EQ(recorder.Wait(std::chrono::seconds(30)), 0);

  const std::string avi = dir / "clip.avi", gif = dir / "clip.gif";
  const avifile::GifResult result = avifile::ExportGif(avi, gif, {});
  EXPECT_EQ(qvrtest::FfmpegWarnings(gif), "");
  EXPECT_TRUE(result.exact);
  EXPECT_GT(result.frames, 1u) << "the box did not move on the recording";
  EXPECT_EQ(Distinct(qvrtest::FfmpegPicturesBgr24(gif, kWidth, kHeight)),
            Distinct(qvrtest::FfmpegPicturesBgr24(avi, kWidth, kHeight)));
  const std::vector<long> delays = qvrtest::FfprobeDurations(gif);
  EXPECT_EQ(delays.size(), result.frames);
  EXPECT_EQ(std::accumulate(delays.begin(), delays.end(), 0L), 120); // 12 frames of 1/10 s

  // Smaller: at most 5 pictures a second, half the width.
  const std::string small = dir / "small.gif";
  const avifile::GifResult half = avifile::ExportGif(avi, small, {.fps = 5, .width = 80});
  EXPECT_EQ(qvrtest::FfmpegWarnings(small), "");
  const qvrtest::ProbedStream probed = qvrtest::Ffprobe(small);
  EXPECT_EQ(probed.width, 80);
  EXPECT_EQ(probed.height, 60);
  const std::vector<long> halfDelays = qvrtest::FfprobeDurations(small);
  EXPECT_LE(half.pictures, 6u);
  EXPECT_EQ(std::accumulate(halfDelays.begin(), halfDelays.end(), 0L), 120);
  // Each but the last shows until the next kept picture, 1/5 s or more later.
  ASSERT_FALSE(halfDelays.empty());
  for (std::size_t k = 0; k + 1 < halfDelays.size(); ++k)
    EXPECT_GE(halfDelays[k], 20) << "frame " << k;
}

} // namespace
