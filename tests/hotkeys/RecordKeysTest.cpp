// qvr-record's stop and pause keys, pressed with xdotool on a real X server.
#include "Ffmpeg.h"
#include "Process.h"
#include "ToolRun.h"
#include "Xvfb.h"
#include "display/Display.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <memory>

namespace {

// Every test has its own X server and directory. The recorder runs from a shell script because it
// must go on in the background while xdotool presses keys at set times.
class RecordKeys : public testing::Test {
protected:
  // Runs a shell script in the test's directory with $RECORD naming the recorder.
  qvrtest::ProcessResult Shell(const std::string& script) {
    return qvrtest::Run({"bash", "-c", script}, {xvfb_.Env(), std::string("RECORD=") + QVR_RECORD},
                        dir_.Path());
  }

  qvrtest::Xvfb xvfb_{160, 120, 24, qvrtest::kWithoutDamage};
  qvrtest::TempDir dir_;
};

TEST_F(RecordKeys, PauseKeyHoldsFramesBackAndStopKeyFinishesTheFile) {
  for (const char* mode : {"", "--timer"}) {
    SCOPED_TRACE(std::string("mode '") + mode + "'");
    // Five seconds at 20 frames a second, three of them paused.
    auto r = Shell(std::string("$RECORD ") + mode +
                   " --interval 50 --pause-key ctrl+alt+P --stop-key Pause -y keys.avi & pid=$!;"
                   " sleep 1; xdotool key ctrl+alt+p; sleep 3; xdotool key ctrl+alt+p; sleep 1;"
                   " xdotool key Pause; wait $pid");
    // The script ends with wait, so this exit code is the recorder's own.
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err.rfind("qvr-record: wrote keys.avi: ", 0), 0u) << r.err;
    const int frames = qvrtest::FfprobePackets(dir_ / "keys.avi");
    EXPECT_GT(frames, 5);
    // Two unpaused seconds at 50 ms a frame give about 40 frames, so 70 separates a paused run
    // from an unpaused one with room for timing on both sides.
    EXPECT_LT(frames, 70) << "about 100 frames had the recording not paused";
    EXPECT_EQ(qvrtest::FfmpegWarnings(dir_ / "keys.avi"), "");
  }
}

TEST_F(RecordKeys, KeysThatCannotBeUsedAreRefusedBeforeRecording) {
  auto other = display::OpenX11Display(xvfb_.Name());
  // The grab must outlive the loop, because the last two cases rely on Ctrl+Alt+S being held by
  // another client.
  auto held = other->GrabHotKey(MOD_CONTROL | MOD_ALT, 'S', [] {});
  ASSERT_NE(held, nullptr);
  // Exit code 2 stands for options that are wrong in themselves, 1 for a valid combination that
  // the desktop refuses. Names match in any case, but messages repeat them as typed.
  struct Case {
    const char* options;
    int exitCode;
    const char* message;
  } cases[] = {
      {"--stop-key Ctrl+Alt+Banana", 2, "no key named 'Banana' in 'Ctrl+Alt+Banana'"},
      {"--pause-key Hyper+P", 2, "'Hyper' in 'Hyper+P' is not a modifier"},
      {"--stop-key", 2, "--stop-key needs a value"},
      {"--stop-key F9 --pause-key f9", 2, "name the same keys"},
      {"--stop-key Ctrl+Alt+S", 1, "cannot use Ctrl+Alt+S as the stop key"},
      {"--timer --pause-key CTRL+alt+s", 1, "cannot use CTRL+alt+s as the pause key"},
  };
  for (const Case& c : cases) {
    // The options come last so that a bare --stop-key really has no value after it.
    auto r = Shell(std::string("$RECORD --frames 3 refused.avi ") + c.options);
    EXPECT_TRUE(qvrtest::ExitedSaying(r, c.exitCode, c.message)) << c.options;
    EXPECT_FALSE(std::filesystem::exists(dir_ / "refused.avi")) << c.options;
  }
}

} // namespace
