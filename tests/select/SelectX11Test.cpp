// Choosing an area with the mouse on an X desktop with a window manager, as a person does it: the
// select-area program driven by xdotool; its answer against the drag, the band seen on the screen
// while dragging, and a screen afterwards that is exactly the one before.
#include "Ffmpeg.h"
#include "Process.h"
#include "Wait.h"
#include "XClient.h"
#include "Xvfb.h"
#include "display/Display.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <memory>
#include <thread>

namespace {

using namespace std::chrono_literals;
using qvrtest::Eventually;

constexpr std::uint32_t kBlack = 0x000000;
constexpr std::uint32_t kWhite = 0xFFFFFF;

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class SelectX11 : public testing::Test {
protected:
  SelectX11() {
    wm_ = std::make_unique<qvrtest::Child>(std::vector<std::string>{"openbox", "--sm-disable"},
                                           Env());
    EXPECT_TRUE(Eventually([&] {
      return X({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).out.find("window id") !=
             std::string::npos;
    })) << "the window manager did not start";
    std::this_thread::sleep_for(500ms); // openbox announces itself before it has finished starting
    // A wallpaper with neither white nor black in it, where the band's colours stand out.
    std::vector<std::uint32_t> pixels;
    for (int y = 0; y < x_.Height(); ++y)
      for (int x = 0; x < x_.Width(); ++x)
        pixels.push_back(std::uint32_t(x * 255 / x_.Width()) << 16 |
                         std::uint32_t(y * 255 / x_.Height()) << 8 | 0x40);
    x_.SetWallpaper(pixels);
  }

  std::vector<std::string> Env() const { return {xvfb_.Env(), "WAYLAND_DISPLAY"}; }
  qvrtest::ProcessResult X(const std::vector<std::string>& argv) {
    return qvrtest::Run(argv, Env());
  }

  // Starts a chooser and waits until it holds the pointer (and so the keyboard, grabbed first).
  // With `stay`, it stays once it has answered, its display open: the screen then shows what the
  // choosing left, not what the program's end cleared.
  std::unique_ptr<qvrtest::Child> Start(bool stay = true,
                                        const std::string& output = "select.out") {
    std::vector<std::string> argv{QVR_SELECT_AREA};
    if (stay)
      argv.push_back("--stay");
    stay_ = stay;
    auto chooser = std::make_unique<qvrtest::Child>(argv, Env(), "", dir_ / output);
    EXPECT_TRUE(Eventually([&] { return x_.PointerGrabbed() || !chooser->Running(); }, 20s));
    EXPECT_TRUE(chooser->Running()) << Read(dir_ / output);
    return chooser;
  }
  // The chooser's answer: once it has printed it when it stays, else once it has ended well
  // (under the sanitizers, with nothing leaked).
  std::string Answer(qvrtest::Child& chooser) {
    const std::string path = dir_ / "select.out";
    if (!stay_) {
      EXPECT_EQ(chooser.Wait(20s), 0) << Read(path);
      return Read(path);
    }
    EXPECT_TRUE(Eventually(
        [&] {
          const std::string text = Read(path);
          return !chooser.Running() || (!text.empty() && text.back() == '\n');
        },
        20s));
    EXPECT_TRUE(chooser.Running()) << Read(path);
    return Read(path);
  }

  // The root window's pixels as xwd dumps them, read by ImageMagick (xwd's header carries
  // bytes that it leaves unset, so two dumps of one picture can differ there).
  std::string Xwd() {
    const std::string path = dir_ / "root.xwd";
    EXPECT_EQ(X({"xwd", "-root", "-silent", "-out", path}).exitCode, 0);
    const auto pixels = X({"convert", "xwd:" + path, "rgb:-"});
    EXPECT_EQ(pixels.exitCode, 0) << pixels.err;
    EXPECT_FALSE(pixels.out.empty());
    return pixels.out;
  }
  void Screenshot(const std::string& name) {
    std::filesystem::create_directories(QVR_ARTEFACTS);
    const std::string path = dir_ / "shot.xwd";
    X({"xwd", "-root", "-silent", "-out", path});
    X({"convert", "xwd:" + path, std::string(QVR_ARTEFACTS) + "/" + name + ".png"});
  }

  std::uint32_t Pixel(int x, int y) { return x_.GetPixels(x, y, 1, 1).front() & 0xFFFFFF; }
  std::uint32_t Painted(int x, int y) {
    return std::uint32_t(x * 255 / x_.Width()) << 16 | std::uint32_t(y * 255 / x_.Height()) << 8 |
           0x40;
  }

  qvrtest::Xvfb xvfb_{640, 480, 24};
  qvrtest::XClient x_{xvfb_.Name()};
  qvrtest::TempDir dir_;
  std::unique_ptr<qvrtest::Child> wm_;
  bool stay_ = true;
};

TEST_F(SelectX11, ADragChoosesTheRectangleBetweenPressAndRelease) {
  const std::string before = Xwd();
  struct Drag {
    const char* name;
    int fromX, fromY, toX, toY;
  };
  for (const Drag& drag :
       {Drag{"down-right", 100, 80, 300, 200}, Drag{"up-left", 300, 200, 100, 80}}) {
    SCOPED_TRACE(drag.name);
    auto chooser = Start();
    X({"xdotool", "mousemove", std::to_string(drag.fromX), std::to_string(drag.fromY), "mousedown",
       "1", "mousemove", std::to_string(drag.toX), std::to_string(drag.toY)});
    // The band: black, white, white, black, just outside the rectangle (100,80)-(300,200).
    ASSERT_TRUE(Eventually([&] { return Pixel(200, 78) == kWhite; }, 20s)) << "no band";
    Screenshot(std::string("select-x11-") + drag.name);
    struct Seen {
      int x, y;
      std::uint32_t colour;
    };
    for (const Seen& seen : {Seen{200, 79, kBlack}, Seen{200, 77, kWhite}, Seen{200, 76, kBlack},
                             Seen{200, 200, kBlack}, Seen{200, 201, kWhite}, Seen{200, 203, kBlack},
                             Seen{99, 140, kBlack}, Seen{98, 140, kWhite}, Seen{96, 140, kBlack},
                             Seen{300, 140, kBlack}, Seen{301, 140, kWhite}, Seen{97, 77, kWhite},
                             Seen{200, 80, Painted(200, 80)}, Seen{200, 140, Painted(200, 140)},
                             Seen{100, 199, Painted(100, 199)}, Seen{200, 75, Painted(200, 75)},
                             Seen{303, 140, kBlack}, Seen{304, 140, Painted(304, 140)}})
      EXPECT_EQ(Pixel(seen.x, seen.y), seen.colour) << "at " << seen.x << "," << seen.y;
    X({"xdotool", "mouseup", "1"});
    EXPECT_EQ(Answer(*chooser), "200x120+100+80\n");
    EXPECT_TRUE(Xwd() == before) << "the band left something on the screen";
    EXPECT_FALSE(x_.PointerGrabbed()) << "the pointer is still held";
  }
}

TEST_F(SelectX11, EscapeCancelsAlsoWhileDragging) {
  const std::string before = Xwd();
  auto chooser = Start();
  X({"xdotool", "mousemove", "50", "50", "mousedown", "1", "mousemove", "250", "150"});
  ASSERT_TRUE(Eventually([&] { return Pixel(150, 48) == kWhite; }, 20s)) << "no band";
  X({"xdotool", "key", "Escape"});
  EXPECT_EQ(Answer(*chooser), "cancelled\n");
  X({"xdotool", "mouseup", "1"});
  EXPECT_TRUE(Xwd() == before) << "the band left something on the screen";
  EXPECT_FALSE(x_.PointerGrabbed()) << "the pointer is still held";
}

TEST_F(SelectX11, AClickChoosesTheWindowUnderThePointerWithItsFrame) {
  const std::uint32_t window = x_.MakeWindow(300, 250, 150, 100, 0);
  ASSERT_TRUE(Eventually([&] {
    return X({"xprop", "-id", std::to_string(window), "_NET_FRAME_EXTENTS"}).out.find("=") !=
           std::string::npos;
  })) << "the window manager did not frame the window";
  const TRect frame = display::OpenX11Display(xvfb_.Name())->WindowRect(HWND(window));
  ASSERT_GT(frame.Bottom - frame.Top, 100) << "no title bar";
  auto chooser = Start(false);
  // A click on the bare desktop chooses nothing; the chooser waits on.
  X({"xdotool", "mousemove", "20", "20", "click", "1"});
  X({"xdotool", "mousemove", std::to_string(frame.Left + 60), std::to_string(frame.Bottom - 30),
     "click", "1"});
  EXPECT_EQ(Answer(*chooser), std::to_string(frame.Right - frame.Left) + "x" +
                                  std::to_string(frame.Bottom - frame.Top) + "+" +
                                  std::to_string(frame.Left) + "+" + std::to_string(frame.Top) +
                                  "\n");
}

TEST_F(SelectX11, ASecondChooserIsRefusedNamingTheGrab) {
  auto first = Start();
  qvrtest::Child second({QVR_SELECT_AREA}, Env(), "", dir_ / "second.out");
  EXPECT_EQ(second.Wait(20s), 1);
  const std::string refusal = Read(dir_ / "second.out");
  EXPECT_NE(refusal.find("GrabKeyboard"), std::string::npos) << refusal;
  EXPECT_NE(refusal.find("another program holds the keyboard"), std::string::npos) << refusal;
  X({"xdotool", "key", "Escape"});
  EXPECT_EQ(Answer(*first), "cancelled\n");
}

// qvr-record --select records exactly the dragged rectangle; Escape records nothing.
TEST_F(SelectX11, TheRecorderRecordsTheDraggedRectangleAndEscapeRecordsNothing) {
  auto record = [&](const std::string& out) {
    auto recorder = std::make_unique<qvrtest::Child>(
        std::vector<std::string>{QVR_RECORD, "--select", "--frames", "3", "--no-cursor", out},
        Env(), dir_.Path(), dir_ / (out + ".log"));
    EXPECT_TRUE(Eventually([&] { return x_.PointerGrabbed() || !recorder->Running(); }, 20s));
    return recorder;
  };
  auto recorder = record("chosen.avi");
  X({"xdotool", "mousemove", "300", "200", "mousedown", "1", "mousemove", "100", "80"});
  ASSERT_TRUE(Eventually([&] { return Pixel(200, 78) == kWhite; }, 20s)) << "no band";
  X({"xdotool", "mouseup", "1"});
  ASSERT_EQ(recorder->Wait(20s), 0) << Read(dir_ / "chosen.avi.log");
  const auto probed = qvrtest::Ffprobe(dir_ / "chosen.avi");
  EXPECT_EQ(probed.width, 200);
  EXPECT_EQ(probed.height, 120);
  const std::string shot = dir_ / "shot.xwd";
  ASSERT_EQ(X({"xwd", "-root", "-silent", "-out", shot}).exitCode, 0);
  const auto want = X({"ffmpeg", "-v", "error", "-i", shot, "-vf", "crop=200:120:100:80", "-f",
                       "rawvideo", "-pix_fmt", "bgr24", "-"});
  const auto frames = qvrtest::FfmpegFramesBgr24(dir_ / "chosen.avi", 200, 120);
  ASSERT_FALSE(frames.empty());
  EXPECT_GT(
      qvrtest::Psnr(frames.back(), std::vector<std::uint8_t>(want.out.begin(), want.out.end())),
      30.0);

  recorder = record("cancelled.avi");
  X({"xdotool", "key", "Escape"});
  EXPECT_EQ(recorder->Wait(20s), 1);
  EXPECT_EQ(Read(dir_ / "cancelled.avi.log"), "qvr-record: no area chosen; nothing recorded\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "cancelled.avi"));
}

} // namespace
