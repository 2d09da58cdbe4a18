// The recorder with its codec on a thread of its own (QVR_AVI::PipelineDepth), on the memory
// screen: every frame in its place with the last picture last, and a frame that the queue could
// not write failing the close with the system's reason. Also under ThreadSanitizer.
#include "Ffmpeg.h"
#include "FileSizeLimit.h"
#include "RecorderFixture.h"
#include "avifile/Reader.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

namespace {

class PipelinedRecorder : public qvrtest::RecorderFixture {
protected:
  void SetUp() override {
    RecorderFixture::SetUp();
    QVR_AVI::PipelineDepth = 2;
  }
  void TearDown() override {
    RecorderFixture::TearDown();
    QVR_AVI::PipelineDepth = 0;
  }
};

constexpr int kWidth = 320, kHeight = 240;

RGBQUAD ColourOf(int n) {
  return RGBQUAD{BYTE(n * 37), BYTE(255 - n * 11), BYTE(n * 71 + 9), 0};
}

void Paint(display::MemoryDisplay& screen, int n) {
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x)
      screen.SetPixel(x, y, ColourOf(n));
}

// Frames as fast as they come: those the queue gave up are repeats, counted; every picture in
// the file is the screen at its position, and the last is the screen's last.
TEST_F(PipelinedRecorder, KeepsEveryPictureInItsPlaceAndEndsAtTheLast) {
  auto& screen = UseMemory(kWidth, kHeight, 24);
  constexpr int kFrames = 30;
  QVR_AVI::OpenAVI(Path("counter.avi"), false, 30, 0, 10);
  for (int n = 0; n < kFrames; ++n) {
    Paint(screen, n);
    QVR_AVI::CapScreen(false);
  }
  QVR_AVI::CloseAVI(nullptr, QVR_AVI::WorkFile::None);
  avifile::Reader reader(Path("counter.avi"));
  ASSERT_EQ(reader.Frames().size(), std::size_t(kFrames));
  std::vector<int> pictureAt;
  for (std::size_t p = 0; p < reader.Frames().size(); ++p)
    if (reader.Frames()[p].size != 0)
      pictureAt.push_back(int(p));
  EXPECT_EQ(kFrames - std::int64_t(pictureAt.size()), QVR_AVI::OverflowRepeats());
  ASSERT_EQ(pictureAt.back(), kFrames - 1);
  EXPECT_EQ(qvrtest::FfmpegWarnings(Path("counter.avi")), "");
  const auto pictures = qvrtest::FfmpegPicturesBgr24(Path("counter.avi"), kWidth, kHeight);
  ASSERT_EQ(pictures.size(), pictureAt.size());
  // The default codec keeps 5 bits of each colour.
  for (std::size_t k = 0; k < pictures.size(); ++k) {
    const RGBQUAD c = ColourOf(pictureAt[k]);
    const int want[] = {c.rgbBlue, c.rgbGreen, c.rgbRed};
    for (int i = 0; i < 3; ++i)
      EXPECT_NEAR(pictures[k][std::size_t(i)], want[i], 8) << "position " << pictureAt[k];
  }
}

// A frame that fails on the coder thread after the last CapScreen fails the close, once the
// first-pass file is finished with the frames before it.
TEST_F(PipelinedRecorder, FrameThatCannotBeWrittenFailsTheCloseWithTheReason) {
  auto& screen = UseMemory(64, 48, 24);
  // The file's size after its first frame, which is the same with the codec on the caller's
  // thread.
  QVR_AVI::PipelineDepth = 0;
  QVR_AVI::OpenAVI(Path("probe.avi"), false, 10, 0, 1);
  QVR_AVI::CapScreen(false);
  const auto firstFrame = std::filesystem::file_size(Path("probe.avi"));
  QVR_AVI::CloseAVI(nullptr, QVR_AVI::WorkFile::None);

  QVR_AVI::PipelineDepth = 2;
  QVR_AVI::OpenAVI(Path("full.avi"), false, 10, 0, 1);
  QVR_AVI::CapScreen(false);
  {
    qvrtest::FileSizeLimit limit(firstFrame + 100);
    // A picture of many colours, which takes more than those 100 bytes.
    for (int y = 0; y < 48; ++y)
      for (int x = 0; x < 64; ++x)
        screen.SetPixel(x, y, RGBQUAD{BYTE(x * 40 + y), BYTE(y * 90 ^ x * 7), BYTE(x * y * 13), 0});
    QVR_AVI::CapScreen(false);
    QVR_AVI::CodecNotes(); // waits for the codec to have tried it
  }
  std::string failure;
  try {
    QVR_AVI::CloseAVI(nullptr, QVR_AVI::WorkFile::None);
  } catch (const vcl::Exception& e) {
    failure = e.what();
  }
  EXPECT_EQ(failure, "Could not add frame: write '" + Path("full.avi") + "': " + strerror(EFBIG));
  EXPECT_EQ(QVR_AVI::pfile, nullptr);
  EXPECT_EQ(avifile::Reader(Path("full.avi")).Frames().size(), 1u);
  EXPECT_EQ(qvrtest::FfmpegWarnings(Path("full.avi")), "");
}

} // namespace
