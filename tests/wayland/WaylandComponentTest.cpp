// The capture component on a headless sway, in the process: a recording with the cursor asked
// of the compositor, the hot key it cannot hold, and the window grab it refuses.
#include "Ffmpeg.h"
#include "Process.h"
#include "QVR_AVI.h"
#include "QVR_SC.h"
#include "QVR_sCap.h"
#include "Sway.h"
#include "display/Display.h"

#include <gtest/gtest.h>
#include <stdexcept>
#include <unistd.h>

namespace {

// The process's display is sway's, and its current directory a new one, until the end of the
// scope, also when an assertion fails.
class OnSway {
public:
  OnSway(const qvrtest::Sway& sway, const std::string& directory) {
    if (!getcwd(cwd_, sizeof cwd_) || chdir(directory.c_str()) != 0)
      throw std::runtime_error("cannot change into " + directory);
    try {
      display::Install(display::OpenWaylandDisplay(sway.RuntimeDir() + "/" + sway.SocketName()));
    } catch (...) {
      Leave();
      throw;
    }
  }
  ~OnSway() {
    display::Install(nullptr);
    Leave();
  }
  OnSway(const OnSway&) = delete;
  OnSway& operator=(const OnSway&) = delete;

private:
  void Leave() {
    if (chdir(cwd_) != 0)
      ADD_FAILURE() << "cannot change back into " << cwd_;
  }

  char cwd_[4096] = {};
};

TEST(WaylandComponent, RecordsAndRefusesWhatWaylandDoesNotAllow) {
  qvrtest::Sway sway({.width = 320, .height = 200});
  qvrtest::TempDir dir;
  OnSway on(sway, dir.Path());
  QVR_AVI::ProbeColorMode();
  {
    QVR_SC::TQVR_SCRCAP capture(nullptr);
    EXPECT_FALSE(capture.AddHotKey(QVR_SC::vkF9, QVR_SC::THKModifiers{QVR_SC::hkCtrl}).Registered);
    EXPECT_TRUE(capture.GetCaptureCursor());
    ASSERT_EQ(capture.OpenAVI("clip.avi"), 0);
    for (int k = 0; k < 3; ++k)
      EXPECT_EQ(capture.CaptureScreen(), 0);
    EXPECT_EQ(capture.CloseAVI(), 0);
  }
  const auto probed = qvrtest::Ffprobe(dir / "clip.avi");
  EXPECT_EQ(probed.width, 320);
  EXPECT_EQ(probed.height, 200);
  EXPECT_EQ(probed.keyFrames.size(), 3u);
  EXPECT_EQ(qvrtest::FfmpegWarnings(dir / "clip.avi"), "");
  // Sway's background colour, through Microsoft Video 1's 5 bits a channel.
  const auto frames = qvrtest::FfmpegFramesBgr24(dir / "clip.avi", 320, 200);
  ASSERT_FALSE(frames.empty());
  EXPECT_NEAR(frames.back()[2], 0x33, 8);
  EXPECT_NEAR(frames.back()[1], 0x66, 8);
  EXPECT_NEAR(frames.back()[0], 0x99, 8);

  try {
    QVR_sCap::CaptureWindowImage(HWND(0x400001));
    ADD_FAILURE() << "a window grab on Wayland succeeded";
  } catch (const display::Error& e) {
    EXPECT_NE(std::string(e.what()).find("where other programs' windows are"), std::string::npos)
        << e.what();
  }
}

} // namespace
