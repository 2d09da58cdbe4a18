// A program that uses a run-time package records what a program that links the units records.
#include "Ffmpeg.h"
#include "Process.h"
#include "XClient.h"
#include "Xvfb.h"

#include <gtest/gtest.h>

namespace {

constexpr int kWidth = 96;
constexpr int kHeight = 64;

TEST(RunTimePackages, RecordTheSameFramesAsTheLinkedUnits) {
  ASSERT_TRUE(qvrtest::HaveFfmpeg()) << "FFmpeg is needed to read the files back";
  qvrtest::Xvfb server(kWidth, kHeight, 24);
  {
    qvrtest::XClient client(server.Name());
    std::vector<std::uint32_t> pixels(std::size_t(kWidth) * kHeight);
    for (std::size_t k = 0; k < pixels.size(); ++k)
      pixels[k] = std::uint32_t(k * 2654435761u) & 0xFFFFFF;
    client.PutPixels(0, 0, kWidth, kHeight, pixels);
    client.Sync();
  }
  struct Program {
    const char* path;
    const char* units; // where the program's units come from
  };
  const Program programs[] = {{RECORD_LINKED, "the program"},
                              {RECORD_SCD4, "library " QVR_SCD4_PATH},
                              {RECORD_SCD5, "library " QVR_SCD5_PATH}};
  std::vector<std::vector<std::vector<std::uint8_t>>> recordings;
  for (const Program& program : programs) {
    SCOPED_TRACE(program.path);
    qvrtest::TempDir dir;
    auto r = qvrtest::Run({program.path, dir / "out.avi"}, {server.Env()}, dir.Path());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // One copy of the recorder's variables: the program sees what the package's code probed.
    EXPECT_EQ(r.out, std::string(program.units) + "\n32\n");
    recordings.push_back(qvrtest::FfmpegFramesBgr24(dir / "out.avi", kWidth, kHeight));
    EXPECT_EQ(recordings.back().size(), 3u);
  }
  EXPECT_EQ(recordings[1], recordings[0]);
  EXPECT_EQ(recordings[2], recordings[0]);
}

} // namespace
