// The tools on a desktop that shares its screen only through the screen-cast portal (GNOME, KDE),
// as their users meet them: the grabs are the monitors' pictures, recordings decode in FFmpeg,
// the user's choice is asked once, and refusals and faults end with one line that says why.
#include "Ffmpeg.h"
#include "Portal.h"
#include "Process.h"
#include "TestCard.h"
#include "ToolRun.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qvrtest::Portal;
using qvrtest::PortalSource;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++n;
  return n;
}

class PortalTools : public testing::Test {
protected:
  void Start(qvrtest::PortalOptions options = {}) {
    ASSERT_TRUE(qvrtest::HaveFfmpeg()) << "ffmpeg is needed to read the files back";
    portal_ = std::make_unique<Portal>(options);
    sources_ = options.sources;
  }
  qvrtest::ProcessResult Run(std::vector<std::string> args, std::vector<std::string> env = {}) {
    std::vector<std::string> environment = portal_->Env();
    environment.push_back("QVR_BACKEND=portal");
    environment.insert(environment.end(), env.begin(), env.end());
    return qvrtest::Run(args, environment, dir_.Path());
  }
  qvrtest::Child Record(const std::vector<std::string>& args, const std::string& log) {
    std::vector<std::string> environment = portal_->Env();
    environment.push_back("QVR_BACKEND=portal");
    std::vector<std::string> argv{QVR_RECORD};
    argv.insert(argv.end(), args.begin(), args.end());
    return qvrtest::Child(argv, environment, dir_.Path(), dir_ / log);
  }
  // The screen as the monitors make it: each source's test card at its place, black elsewhere;
  // top-down BGR bytes of the rectangle (x, y, width, height).
  std::vector<std::uint8_t> Expected(int x, int y, int width, int height) const {
    std::vector<std::uint8_t> bgr(std::size_t(width) * std::size_t(height) * 3, 0);
    for (std::size_t k = 0; k < sources_.size(); ++k) {
      const PortalSource& s = sources_[k];
      for (int v = 0; v < height; ++v)
        for (int u = 0; u < width; ++u) {
          const int sx = x + u - s.x, sy = y + v - s.y;
          if (sx < 0 || sy < 0 || sx >= s.width || sy >= s.height)
            continue;
          const std::uint32_t c = qvrtest::TestCardPixel(std::uint32_t(k), sx, sy);
          std::uint8_t* p = &bgr[(std::size_t(v) * std::size_t(width) + std::size_t(u)) * 3];
          p[0] = std::uint8_t(c);
          p[1] = std::uint8_t(c >> 8);
          p[2] = std::uint8_t(c >> 16);
        }
    }
    return bgr;
  }
  // qvr-grab's picture, as top-down BGR bytes.
  std::vector<std::uint8_t> Grab(const std::vector<std::string>& options) {
    std::vector<std::string> args{QVR_GRAB};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(dir_ / "grab.bmp");
    auto r = Run(args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    auto decoded = qvrtest::Run({"ffmpeg", "-v", "warning", "-i", dir_ / "grab.bmp", "-f",
                                 "rawvideo", "-pix_fmt", "bgr24", "-"});
    EXPECT_EQ(decoded.exitCode, 0) << decoded.err;
    return {decoded.out.begin(), decoded.out.end()};
  }

  qvrtest::TempDir dir_;
  std::unique_ptr<Portal> portal_;
  std::vector<PortalSource> sources_;
};

// Two monitors, one in BGRA (stride 0) and one, lower and smaller, in RGBx: the screen is their
// union, and a grab of it or of a rectangle across both is their pictures pixel for pixel, black
// where no monitor is. The cursor is asked of the desktop as the grab wants it.
TEST_F(PortalTools, GrabsAreTheMonitorsPictures) {
  Start({.sources = {
             PortalSource{.x = 0, .y = 0, .width = 320, .height = 240, .format = "BGRA"},
             PortalSource{.x = 320, .y = 40, .width = 160, .height = 120, .format = "RGBx"}}});
  EXPECT_TRUE(Grab({}) == Expected(0, 0, 480, 240));
  EXPECT_TRUE(Grab({"--rect", "300,30,50,60"}) == Expected(300, 30, 50, 60));
  EXPECT_TRUE(Grab({"--cursor", "--rect", "0,200,480,40"}) == Expected(0, 200, 480, 40));
  const std::string log = portal_->Log();
  EXPECT_NE(log.find("cursor_mode=1"), std::string::npos) << log;
  EXPECT_NE(log.find("cursor_mode=2"), std::string::npos) << log;
}

// A recording decodes in FFmpeg frame for frame, every frame the picture (within Video 1's loss,
// the finished file's codec at 24 bits); a monitor that stops
// sending frames (nothing on it changes) keeps giving its last one. The first run asked the user
// (no restore data), the second used the kept token, and a token the portal refuses falls back
// to asking.
TEST_F(PortalTools, RecordingsAndTheUsersChoiceKept) {
  Start({.sources = {PortalSource{.width = 320, .height = 240, .frames = 3}}});
  for (const char* file : {"first.avi", "second.avi"}) {
    SCOPED_TRACE(file);
    auto r = Run({QVR_RECORD, "--frames", "20", "--interval", "20", "--no-cursor", file});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(qvrtest::FfmpegWarnings(dir_ / file), "");
    const auto frames = qvrtest::FfmpegFramesBgr24(dir_ / file, 320, 240);
    EXPECT_EQ(frames.size(), 20u);
    const auto want = Expected(0, 0, 320, 240);
    for (std::size_t k = 0; k < frames.size(); ++k)
      EXPECT_GT(qvrtest::Psnr(frames[k], want), 30.0) << "frame " << k;
  }
  const std::string token = portal_->StateHome() + "/qvr/portal-restore-token";
  ASSERT_TRUE(fs::exists(token));
  EXPECT_EQ(fs::status(token).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  std::string log = portal_->Log();
  EXPECT_EQ(Count(log, "restore_data=none"), 1u) << log;
  EXPECT_EQ(Count(log, "restore_data=qvr-fake"), 1u) << log;

  std::ofstream(token) << "a-token-the-desktop-never-gave\n";
  auto r = Run({QVR_GRAB, "forgotten.bmp"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  log = portal_->Log();
  EXPECT_EQ(Count(log, "restore_data=none"), 2u) << log;
  EXPECT_NE(ReadFile(token), "a-token-the-desktop-never-gave\n");
}

// The desktop ending the screen cast and PipeWire dying under a recording end it with the reason,
// the frames so far kept in a file that FFmpeg decodes.
TEST_F(PortalTools, FramesSurviveTheScreenCastsEnd) {
  Start();
  const struct {
    std::string file;
    std::function<void()> fault;
    std::string reason;
  } faults[] = {
      {"closed", [&] { portal_->CloseSessions(); }, "the desktop ended the screen cast"},
      {"pipewire", [&] { portal_->KillPipeWire(); }, "PipeWire closed the connection"},
  };
  for (const auto& f : faults) {
    SCOPED_TRACE(f.file);
    auto recorder =
        Record({"--seconds", "60", "--interval", "20", f.file + ".avi"}, f.file + ".log");
    std::this_thread::sleep_for(2s);
    f.fault();
    ASSERT_EQ(recorder.Wait(60s), 1);
    const std::string said = ReadFile(dir_ / (f.file + ".log"));
    EXPECT_NE(said.find(f.reason), std::string::npos) << said;
    EXPECT_NE(said.find(f.file + ".avi holds them"), std::string::npos) << said;
    EXPECT_EQ(qvrtest::FfmpegWarnings(dir_ / (f.file + ".avi")), "");
    EXPECT_GT(qvrtest::FfprobePackets(dir_ / (f.file + ".avi")), 10);
  }
}

// What the portal cannot give is refused with one line that says why, before any file is made.
TEST_F(PortalTools, Refusals) {
  Start();
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string says;
  };
  const Case cases[] = {
      {{QVR_RECORD, "--stop-key", "Ctrl+Alt+S", "--frames", "2", "refused.avi"},
       {},
       "lets no program hold keys for the whole desktop"},
      {{QVR_GRAB, "--window", "12345", "refused.bmp"}, {}, "where other programs' windows are"},
      {{QVR_GRAB, "refused.bmp"},
       {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"},
       "no session bus to reach the desktop portal on"},
      {{QVR_GRAB, "refused.bmp"}, {"QVR_BACKEND=mir"}, "use x11, wayland or portal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    auto r = Run(c.args, c.env);
    EXPECT_TRUE(qvrtest::ExitedSaying(r, 1, c.says));
    EXPECT_EQ(Count(r.err, "\n"), 1u) << r.err;
  }

  // The user cancels the desktop's dialog.
  portal_->Answer("cancel");
  auto r = Run({QVR_RECORD, "--frames", "2", "refused.avi"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("the user cancelled the desktop's dialog"), std::string::npos) << r.err;
  EXPECT_EQ(Count(r.err, "\n"), 1u) << r.err;
  EXPECT_FALSE(fs::exists(dir_ / "refused.avi"));
  EXPECT_FALSE(fs::exists(dir_ / "refused.bmp"));
}

// Without a portal on the bus the refusal says so; with a Wayland compositor that cannot be
// reached, the portal is chosen by itself; a monitor in a pixel format we cannot read is refused.
TEST_F(PortalTools, TheChoiceOfBackendAndAFormatWeCannotRead) {
  {
    Portal none({.frontend = false});
    std::vector<std::string> env = none.Env();
    env.push_back("QVR_BACKEND=portal");
    auto r = qvrtest::Run({QVR_GRAB, "none.bmp"}, env, dir_.Path());
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("no desktop portal on the session bus"), std::string::npos) << r.err;
  }
  Start({.sources = {PortalSource{.width = 64, .height = 48}}});
  auto chosen =
      Run({QVR_GRAB, "chosen.bmp"}, {"QVR_BACKEND", "WAYLAND_DISPLAY=no-such-compositor"});
  EXPECT_EQ(chosen.exitCode, 0) << chosen.err;
  EXPECT_EQ(chosen.err, "");
  portal_.reset();

  Start({.sources = {PortalSource{.width = 64, .height = 48, .format = "YUY2"}}});
  auto r = Run({QVR_GRAB, "yuv.bmp"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("offers no pixel format qvr can read"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(dir_ / "yuv.bmp"));
}

} // namespace
