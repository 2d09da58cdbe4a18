// The sample on a Wayland desktop, as a user of sway meets it: its dialog is an X program under
// XWayland, and what it records is the Wayland desktop (sway's background, which XWayland's root
// window does not hold).
#include "Ffmpeg.h"
#include "Process.h"
#include "Sway.h"

#include <chrono>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(WaylandSample, RecordsTheWaylandDesktop) {
  ASSERT_TRUE(qvrtest::HaveFfmpeg());
  qvrtest::Sway sway({.width = 800, .height = 600, .background = 0x556B2F, .xwayland = true});
  std::vector<std::string> env = sway.Env();
  env.push_back("DISPLAY=" + sway.XDisplay());
  qvrtest::TempDir dir;
  qvrtest::Child sample({QVR_SAMPLE}, env, dir.Path(), dir / "sample.log");

  auto X = [&](const std::vector<std::string>& args) { return qvrtest::Run(args, env).out; };
  auto Until = [](const std::function<bool()>& done) {
    for (int k = 0; k < 300 && !done(); ++k)
      std::this_thread::sleep_for(100ms);
    return done();
  };
  auto Window = [&](const std::string& title) {
    const std::string found =
        X({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"});
    return found.substr(0, found.find('\n'));
  };
  std::string main;
  ASSERT_TRUE(Until([&] { return !(main = Window("QVR Screen Capture 1.0")).empty(); }));
  // The buttons, by their places in the dialog.
  auto Click = [&](int x, int y) {
    X({"xdotool", "mousemove", "--window", main, std::to_string(x), std::to_string(y)});
    X({"xdotool", "click", "1"});
  };
  Click(44, 22); // Open
  ASSERT_TRUE(Until([&] { return !Window("Video Compression").empty(); }));
  X({"xdotool", "key", "Return"});
  ASSERT_TRUE(Until([&] { return Window("Video Compression").empty(); }));
  std::this_thread::sleep_for(500ms);
  Click(44, 54); // Capture
  std::this_thread::sleep_for(500ms);
  Click(44, 54);
  std::this_thread::sleep_for(500ms);
  Click(44, 86); // Exit
  ASSERT_EQ(sample.Wait(30s), 0);

  const auto probed = qvrtest::Ffprobe(dir / "tmp.avi");
  EXPECT_EQ(probed.codec, "msvideo1");
  EXPECT_EQ(probed.width, 800);
  EXPECT_EQ(probed.height, 600);
  EXPECT_EQ(probed.keyFrames.size(), 2u);
  EXPECT_EQ(qvrtest::FfmpegWarnings(dir / "tmp.avi"), "");
  const auto frames = qvrtest::FfmpegFramesBgr24(dir / "tmp.avi", 800, 600);
  ASSERT_FALSE(frames.empty());
  EXPECT_NEAR(frames[0][0], 0x2F, 8); // the top-left pixel: sway's background
  EXPECT_NEAR(frames[0][1], 0x6B, 8);
  EXPECT_NEAR(frames[0][2], 0x55, 8);
}

} // namespace
