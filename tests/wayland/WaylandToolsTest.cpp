// The tools on a headless sway, as a user of a Wayland desktop meets them: qvr-grab's pictures
// equal grim's, recordings decode in FFmpeg, faults end a recording with its frames kept, and
// what Wayland does not allow is refused with the reason.
#include "Ffmpeg.h"
#include "Process.h"
#include "Sway.h"
#include "ToolRun.h"
#include "Xvfb.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <utility>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qvrtest::Rect;

// A picture with something different in every pixel's neighbourhood, for the outputs'
// backgrounds: a grab from the wrong place, turned or scaled wrongly shows.
std::string MakeCard(const qvrtest::TempDir& dir, int width, int height) {
  // Sway runs as another user when the tests run as root: the card must be readable by it.
  chmod(dir.Path().c_str(), 0755);
  const std::string card = dir / "card.png";
  auto r = qvrtest::Run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                         "testsrc2=size=" + std::to_string(width) + "x" + std::to_string(height),
                         "-frames:v", "1", card});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  chmod(card.c_str(), 0644);
  return card;
}

class WaylandTools : public testing::Test {
protected:
  void Start(qvrtest::SwayOptions options) {
    ASSERT_TRUE(qvrtest::HasProgram("ffmpeg")) << "ffmpeg is needed to read the files back";
    options.config.push_back("output * bg " + MakeCard(dir_, 640, 480) + " stretch");
    sway_ = std::make_unique<qvrtest::Sway>(options);
  }
  qvrtest::ProcessResult Run(std::vector<std::string> args, std::vector<std::string> env = {}) {
    std::vector<std::string> environment = sway_->Env();
    environment.insert(environment.end(), env.begin(), env.end());
    return qvrtest::Run(args, environment, dir_.Path());
  }
  // qvr-grab's picture of the screen, or of a rectangle of it, as top-down BGR bytes, through a
  // file of the name's format.
  std::vector<std::uint8_t> Grab(std::optional<Rect> rect = std::nullopt, bool cursor = false,
                                 const std::string& name = "grab.bmp") {
    std::vector<std::string> args{QVR_GRAB};
    if (cursor)
      args.push_back("--cursor");
    if (rect)
      args.insert(args.end(),
                  {"--rect", std::to_string(rect->x) + "," + std::to_string(rect->y) + "," +
                                 std::to_string(rect->width) + "," + std::to_string(rect->height)});
    args.push_back(dir_ / name);
    auto r = Run(args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    auto decoded = qvrtest::Run(
        {"ffmpeg", "-v", "warning", "-i", dir_ / name, "-f", "rawvideo", "-pix_fmt", "bgr24", "-"});
    EXPECT_EQ(decoded.exitCode, 0) << decoded.err;
    return {decoded.out.begin(), decoded.out.end()};
  }

  // grim's picture of the whole screen once the background has been painted again after a
  // change of the layout: two pictures in a row alike.
  qvrtest::Picture Settled() {
    auto last = qvrtest::Grim(*sway_);
    for (int k = 0; k < 50; ++k) {
      std::this_thread::sleep_for(100ms);
      auto now = qvrtest::Grim(*sway_);
      if (now.width == last.width && now.bgr == last.bgr)
        break;
      last = std::move(now);
    }
    return last;
  }

  qvrtest::TempDir dir_;
  std::unique_ptr<qvrtest::Sway> sway_;
};

// Whole screens and rectangles, on one output and across two, with and without the cursor, and
// on outputs turned every way: pixel for pixel what grim sees.
TEST_F(WaylandTools, GrabsEqualGrimsPictures) {
  Start({.outputs = 2, .width = 640, .height = 480});
  struct Case {
    std::optional<Rect> rect;
    bool cursor;
  };
  const Case cases[] = {
      {std::nullopt, false},
      {std::nullopt, true},
      {Rect{500, 100, 300, 200}, false},
      {Rect{20, 30, 64, 48}, true},
      {Rect{639, 0, 2, 480}, false},
      {Rect{700, 479, 100, 1}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rect ? std::to_string(c.rect->x) + "," + std::to_string(c.rect->y) + " " +
                              std::to_string(c.rect->width) + "x" + std::to_string(c.rect->height)
                        : "whole screen");
    const auto want = qvrtest::Grim(*sway_, c.rect, c.cursor);
    EXPECT_EQ(want.width, c.rect ? c.rect->width : 1280);
    EXPECT_TRUE(Grab(c.rect, c.cursor) == want.bgr) << "cursor " << c.cursor;
    if (!c.rect && !c.cursor) {
      EXPECT_TRUE(Grab(c.rect, c.cursor, "grab.png") == want.bgr) << "as PNG";
    }
  }
  for (const char* transform :
       {"90", "180", "270", "flipped", "flipped-90", "flipped-180", "flipped-270", "normal"}) {
    SCOPED_TRACE(std::string("HEADLESS-1 turned ") + transform);
    sway_->Swaymsg({"output", "HEADLESS-1", "transform", transform});
    const Rect across{400, 200, 500, 100};
    const auto whole = Settled();
    const auto part = qvrtest::Grim(*sway_, across);
    EXPECT_TRUE(Grab() == whole.bgr);
    EXPECT_TRUE(Grab(across) == part.bgr);
  }
}

// An output of scale 2 is grabbed at its full resolution and reduced to its logical size by
// taking the nearest pixel: here the odd pixels of grim's picture at scale 2.
TEST_F(WaylandTools, ScaledOutputsAreGrabbedAtTheirLogicalSize) {
  Start({.width = 640, .height = 480, .scale = 2});
  const auto full = qvrtest::Grim(*sway_);
  ASSERT_EQ(full.width, 640);
  const auto grab = Grab();
  ASSERT_EQ(grab.size(), std::size_t(320 * 240 * 3));
  int differing = 0;
  for (int y = 0; y < 240; ++y)
    for (int x = 0; x < 320; ++x)
      differing += std::memcmp(&grab[(std::size_t(y) * 320 + x) * 3],
                               &full.bgr[(std::size_t(2 * y + 1) * 640 + 2 * x + 1) * 3], 3) != 0;
  EXPECT_EQ(differing, 0);
}

// Recordings at 24 bits in the default codec, on our schedule and on the component's timer;
// an output added meanwhile changes nothing. The picture is the screen's (Microsoft Video 1 keeps
// it at 15 bits a pixel, so within 30 dB).
TEST_F(WaylandTools, RecordingsDecodeFrameForFrame) {
  Start({.width = 640, .height = 480});
  const auto screen = qvrtest::Grim(*sway_);
  for (const std::vector<std::string>& mode :
       {std::vector<std::string>{}, std::vector<std::string>{"--timer"}}) {
    SCOPED_TRACE(mode.empty() ? "own schedule" : "timer");
    std::vector<std::string> args{QVR_RECORD, "--frames", "12", "--interval", "50", "-y"};
    args.insert(args.end(), mode.begin(), mode.end());
    args.push_back("clip.avi");
    auto r = Run(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err.rfind("qvr-record: wrote clip.avi: 0.6 s, 12 frames, ", 0), 0u) << r.err;
    auto probed = qvrtest::Ffprobe(dir_ / "clip.avi");
    EXPECT_EQ(probed.codec, "msvideo1");
    EXPECT_EQ(probed.frameRate, "20/1");
    EXPECT_EQ(qvrtest::FfmpegWarnings(dir_ / "clip.avi"), "");
    auto frames = qvrtest::FfmpegFramesBgr24(dir_ / "clip.avi", 640, 480);
    ASSERT_EQ(frames.size(), 12u);
    EXPECT_GT(qvrtest::Psnr(frames.back(), screen.bgr), 30.0);
  }

  qvrtest::Child recorder({QVR_RECORD, "--seconds", "3", "grown.avi"}, sway_->Env(), dir_.Path(),
                          dir_ / "record.log");
  std::this_thread::sleep_for(1s);
  sway_->Swaymsg({"create_output"});
  ASSERT_EQ(recorder.Wait(20s), 0);
  auto probed = qvrtest::Ffprobe(dir_ / "grown.avi");
  EXPECT_EQ(probed.width, 640);
  EXPECT_EQ(probed.height, 480);
  EXPECT_EQ(qvrtest::FfmpegWarnings(dir_ / "grown.avi"), "");

  // Each output is a monitor that can be recorded alone.
  auto listed = Run({QVR_RECORD, "--list-monitors"});
  ASSERT_EQ(listed.exitCode, 0) << listed.err;
  EXPECT_EQ(listed.out.substr(0, listed.out.find('\n')), "1 HEADLESS-1 640x480+0+0");
  EXPECT_NE(listed.out.find("\n2 HEADLESS-2 "), std::string::npos) << listed.out;
  auto one = Run({QVR_RECORD, "--monitor", "HEADLESS-1", "--frames", "3", "one.avi"});
  ASSERT_EQ(one.exitCode, 0) << one.err;
  probed = qvrtest::Ffprobe(dir_ / "one.avi");
  EXPECT_EQ(probed.width, 640);
  EXPECT_EQ(probed.height, 480);
}

// A recorder killed at once, a compositor that stops answering and one that dies under a
// recording: the frames so far are kept, and FFmpeg decodes them (after repair for the killed
// recorder).
TEST_F(WaylandTools, FramesSurviveAKilledRecorderAndADeadCompositor) {
  Start({.width = 640, .height = 480});
  {
    qvrtest::Child recorder({QVR_RECORD, "--seconds", "30", "--interval", "20", "killed.avi"},
                            sway_->Env(), dir_.Path());
    std::this_thread::sleep_for(2s);
  } // SIGKILL
  auto repaired = Run({QVR_AVI_TOOL, "repair", "killed.avi"});
  ASSERT_EQ(repaired.exitCode, 0) << repaired.err;
  EXPECT_EQ(qvrtest::FfmpegWarnings(dir_ / "killed.avi"), "");
  EXPECT_GT(qvrtest::FfprobePackets(dir_ / "killed.avi"), 10);

  // A compositor that stops answering (whichever request of a frame it was answering: the
  // frame or the layout), then one that dies, also under the capture component's timer: the
  // recording ends with the reason.
  const struct {
    std::string file;
    std::vector<std::string> mode;
    std::function<void()> fault;
    bool kills; // the compositor: the next case starts another
    std::string reason;
  } faults[] = {
      {"stalled", {}, [&] { kill(sway_->Pid(), SIGSTOP); }, false, "sent no answer for"},
      {"orphan", {}, [&] { sway_->Kill(); }, true, "closed the connection (it quit or crashed)"},
      {"timer-orphan",
       {"--timer"},
       [&] { sway_->Kill(); },
       true,
       "closed the connection (it quit or crashed)"},
  };
  bool killed = false;
  for (const auto& f : faults) {
    SCOPED_TRACE(f.file);
    if (std::exchange(killed, false))
      Start({.width = 640, .height = 480});
    std::vector<std::string> args{QVR_RECORD, "--seconds", "60", "--interval", "20"};
    args.insert(args.end(), f.mode.begin(), f.mode.end());
    args.push_back(f.file + ".avi");
    qvrtest::Child recorder(args, sway_->Env(), dir_.Path(), dir_ / (f.file + ".log"));
    std::this_thread::sleep_for(2s);
    f.fault();
    killed = f.kills;
    ASSERT_EQ(recorder.Wait(60s), 1);
    if (!killed)
      kill(sway_->Pid(), SIGCONT);
    std::ifstream log(dir_ / (f.file + ".log"));
    const std::string said((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_NE(said.find(f.reason), std::string::npos) << said;
    EXPECT_NE(said.find(f.file + ".avi holds them"), std::string::npos) << said;
    EXPECT_EQ(qvrtest::FfmpegWarnings(dir_ / (f.file + ".avi")), "");
    EXPECT_GT(qvrtest::FfprobePackets(dir_ / (f.file + ".avi")), 10);
  }
}

// What Wayland gives no program is refused with one line that says why, before any file is made;
// the backend is the one the environment names.
TEST_F(WaylandTools, RefusalsAndTheChoiceOfBackend) {
  Start({.width = 320, .height = 240});
  qvrtest::Xvfb x11(64, 48, 24);
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int exitCode;
    std::string says;
  };
  const Case cases[] = {
      {{QVR_RECORD, "--stop-key", "Ctrl+Alt+S", "--frames", "2", "keys.avi"},
       {},
       1,
       "lets no program hold keys for the whole desktop; end the recording with Ctrl-C or "
       "SIGTERM"},
      {{QVR_RECORD, "--pause-key", "Pause", "--frames", "2", "keys.avi"}, {}, 1, "pause key"},
      {{QVR_GRAB, "--window", "12345", "keys.bmp"}, {}, 1, "where other programs' windows are"},
      {{QVR_GRAB, "keys.bmp"}, {"QVR_BACKEND=x11"}, 1, "DISPLAY is not set"},
      {{QVR_GRAB, "keys.bmp"}, {"QVR_BACKEND=mir"}, 1, "QVR_BACKEND=mir names no backend"},
      {{QVR_GRAB, "keys.bmp"},
       {"WAYLAND_DISPLAY=no-such-compositor"},
       1,
       "cannot connect to the Wayland compositor \"no-such-compositor\""},
      {{QVR_GRAB, "x11.bmp"},
       {"WAYLAND_DISPLAY=no-such-compositor", x11.Env()},
       0,
       "recording the X server of DISPLAY=" + x11.Name() + " instead"},
      {{QVR_GRAB, "keys.bmp"}, {"WAYLAND_DISPLAY"}, 1, "DISPLAY is not set, nor WAYLAND_DISPLAY"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    auto r = Run(c.args, c.env);
    EXPECT_TRUE(qvrtest::ExitedSaying(r, c.exitCode, c.says));
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  EXPECT_FALSE(fs::exists(dir_ / "keys.avi"));
  EXPECT_FALSE(fs::exists(dir_ / "keys.bmp"));
  EXPECT_TRUE(fs::exists(dir_ / "x11.bmp")) << "fell back to the X server";
}

} // namespace
