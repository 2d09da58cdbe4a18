// qvr-record's sources on an X server with two monitors side by side (Xvfb with RandR 1.5
// monitors): a monitor, a rectangle across both, a window followed as it moves until it closes,
// and the refusals of sources that cannot be recorded.
#include "Ffmpeg.h"
#include "Process.h"
#include "ToolRun.h"
#include "XClient.h"
#include "Xvfb.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <thread>

namespace {

namespace fs = std::filesystem;

// LEFT is 320x240 at 0,0 and the primary; RIGHT is 160x120 at 320,0. The screen is 480x240.
constexpr int kWidth = 480, kHeight = 240;

// An 8-bit channel that survives 5 bits exactly, as 15-bit Video 1 keeps it.
std::uint32_t Channel(std::uint32_t k) {
  k %= 32;
  return k << 3 | k >> 2;
}

// Each 16x16 block of the screen has a colour of its own, from its place: a frame from the wrong
// place, or shifted, differs.
std::uint32_t BlockColour(int x, int y) {
  const auto bx = std::uint32_t(x / 16), by = std::uint32_t(y / 16);
  return Channel(bx) << 16 | Channel(by * 2) << 8 | Channel(bx + by * 3);
}

class SourceTool : public testing::Test {
protected:
  void SetUp() override {
    server_ = std::make_unique<qvrtest::Xvfb>(kWidth, kHeight, 24);
    // Monitor LEFT takes the server's only output, "screen", in place of the automatic one.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"xrandr", "--setmonitor", "*LEFT", "320/85x240/64+0+0", "screen"},
             {"xrandr", "--setmonitor", "RIGHT", "160/42x120/32+320+0", "none"}}) {
      auto r = qvrtest::Run(args, {server_->Env()});
      ASSERT_EQ(r.exitCode, 0) << r.err;
    }
    x_ = std::make_unique<qvrtest::XClient>(server_->Name());
    std::vector<std::uint32_t> pixels;
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x)
        pixels.push_back(BlockColour(x, y));
    x_->PutPixels(0, 0, kWidth, kHeight, pixels);
    x_->Sync();
  }

  qvrtest::ProcessResult Record(std::vector<std::string> args) {
    args.insert(args.begin(), QVR_RECORD);
    return qvrtest::Run(args, {server_->Env()}, dir_.Path());
  }

  // The screen's pixels in a rectangle as FFmpeg gives a frame: top-down blue, green, red.
  std::vector<std::uint8_t> Expected(int left, int top, int width, int height) {
    std::vector<std::uint8_t> bgr;
    for (std::uint32_t p : x_->GetPixels(left, top, width, height)) {
      bgr.push_back(std::uint8_t(p));
      bgr.push_back(std::uint8_t(p >> 8));
      bgr.push_back(std::uint8_t(p >> 16));
    }
    return bgr;
  }

  // Records three frames of a source and checks each against the screen's pixels there.
  void ExpectRecords(const std::vector<std::string>& source, int left, int top, int width,
                     int height) {
    std::vector<std::string> args = source;
    args.insert(args.end(), {"--frames", "3", "--interval", "20", "--no-cursor", "-y", "out.avi"});
    auto r = Record(args);
    ASSERT_EQ(r.exitCode, 0) << source[1] << ": " << r.err;
    const auto probed = qvrtest::Ffprobe(dir_ / "out.avi");
    EXPECT_EQ(probed.width, width) << source[1];
    EXPECT_EQ(probed.height, height) << source[1];
    EXPECT_EQ(qvrtest::FfmpegWarnings(dir_ / "out.avi"), "");
    const auto frames = qvrtest::FfmpegFramesBgr24(dir_ / "out.avi", width, height);
    ASSERT_EQ(frames.size(), 3u) << source[1];
    const auto want = Expected(left, top, width, height);
    for (const auto& frame : frames)
      EXPECT_GT(qvrtest::Psnr(frame, want), 45.0) << source[0] << " " << source[1];
  }

  std::unique_ptr<qvrtest::Xvfb> server_;
  std::unique_ptr<qvrtest::XClient> x_;
  qvrtest::TempDir dir_;
};

TEST_F(SourceTool, ListsTheMonitorsAndRecordsEachAndARectangleAcrossThem) {
  auto list = Record({"--list-monitors"});
  ASSERT_EQ(list.exitCode, 0) << list.err;
  EXPECT_EQ(list.out, "1 LEFT 320x240+0+0 primary\n2 RIGHT 160x120+320+0\n");

  ExpectRecords({"--monitor", "2"}, 320, 0, 160, 120);
  ExpectRecords({"--monitor", "LEFT"}, 0, 0, 320, 240);
  ExpectRecords({"--rect", "200,40,240,80"}, 200, 40, 240, 80);
}

TEST_F(SourceTool, FollowsAWindowAsItMovesAndEndsWhenItCloses) {
  if (!qvrtest::HasProgram("xterm"))
    GTEST_SKIP() << "no xterm";
  // An xterm painted red all over, text and cursor too, without a window manager's frame.
  qvrtest::Child xterm({"xterm", "-geometry", "10x4+20+30", "-b", "0", "-bw", "0", "-bg", "red",
                        "-fg", "red", "-cr", "red", "-xrm", "XTerm*scrollBar: false", "-e", "sleep",
                        "60"},
                       {server_->Env()});
  std::string id;
  for (int k = 0; k < 100 && id.empty(); ++k) {
    auto r = qvrtest::Run({"xdotool", "search", "--class", "xterm"}, {server_->Env()});
    if (r.exitCode == 0 && !r.out.empty())
      id = r.out.substr(0, r.out.find('\n'));
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_FALSE(id.empty()) << "xterm showed no window";
  // Each painted frame of xterm's window, 6 pixels a character: let it paint.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  auto r =
      qvrtest::Run({"bash", "-c",
                    "$RECORD --window " + id +
                        " --interval 50 --seconds 20 --no-cursor win.avi & pid=$!; "
                        "sleep 1; xdotool windowmove " +
                        id + " 300 150; sleep 1; xdotool windowmove " + id +
                        " 100 60; sleep 1; kill $(xdotool getwindowpid " + id + "); wait $pid"},
                   {server_->Env(), std::string("RECORD=") + QVR_RECORD}, dir_.Path());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("closed; the recording ends"), std::string::npos) << r.err;
  EXPECT_EQ(qvrtest::FfmpegWarnings(dir_ / "win.avi"), "");
  const auto probed = qvrtest::Ffprobe(dir_ / "win.avi");
  ASSERT_GT(probed.width, 0);
  const auto frames = qvrtest::FfmpegFramesBgr24(dir_ / "win.avi", probed.width, probed.height);
  // About 3 s at 20 frames a second, every one of them the red window wherever it was.
  EXPECT_GT(frames.size(), 30u);
  const std::vector<std::uint8_t> red = [&] {
    std::vector<std::uint8_t> bgr;
    for (int k = 0; k < probed.width * probed.height; ++k)
      bgr.insert(bgr.end(), {0, 0, 255});
    return bgr;
  }();
  for (std::size_t n = 0; n < frames.size(); ++n)
    EXPECT_GT(qvrtest::Psnr(frames[n], red), 40.0) << "frame " << n;
}

TEST_F(SourceTool, RefusesSourcesThatCannotBeRecordedBeforeMakingAFile) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--monitor", "3"}, "no monitor \"3\" (the monitors: 1 LEFT, 2 RIGHT)"},
      {{"--monitor", "HDMI-9"}, "no monitor \"HDMI-9\""},
      {{"--rect", "10,10,0,50"}, "the rectangle 0x50 at 10,10 has no area"},
      {{"--rect", "400,0,100,100"}, "is not wholly on the 480x240 screen"},
      {{"--rect", "-1,0,10,10"}, "is not wholly on the"},
      {{"--rect", "1,2,3"}, "--rect takes X,Y,W,H"},
      {{"--window", "0x7fffff0"}, "no window 0x7fffff0 to record"},
      {{"--window", "xyz"}, "--window takes a window id"},
      {{"--monitor", "1", "--rect", "0,0,5,5"}, "exclude each other"},
      {{"--timer", "--monitor", "1"}, "--timer records the whole screen"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--frames", "1", "bad.avi"});
    EXPECT_TRUE(qvrtest::ExitedSaying(Record(args), 2, c.message));
    EXPECT_FALSE(fs::exists(dir_ / "bad.avi")) << c.message;
  }
}

} // namespace
