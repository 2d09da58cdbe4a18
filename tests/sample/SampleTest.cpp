// The sample program as a person meets it: on an X server with a window manager that draws title
// bars, driven by xdotool's clicks and key presses, its windows read back from the screen.
#include "Ffmpeg.h"
#include "Process.h"
#include "Wait.h"
#include "XClient.h"
#include "Xvfb.h"
#include "display/Display.h"

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <memory>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using qvrtest::Eventually;

constexpr const char* kMainTitle = "QVR Screen Capture 1.0";
constexpr const char* kBoxTitle = "KWX Screen Capture"; // message boxes carry the application's
constexpr const char* kOptionsTitle = "Video Compression";

struct Rect {
  int x, y, w, h;
};
// Open, Capture, Exit, Time Capture, in the form's client coordinates.
constexpr std::array<Rect, 4> kButtons{
    {{7, 10, 75, 25}, {7, 42, 75, 25}, {7, 74, 75, 25}, {100, 42, 109, 25}}};
enum Button { Open, Capture, Exit, TimeCapture };
using States = std::array<bool, 4>;

std::string Field(const std::string& text, const std::string& label) {
  const auto at = text.find(label);
  if (at == std::string::npos)
    return "";
  const auto end = text.find('\n', at);
  return text.substr(at + label.size(), end - at - label.size());
}

class Sample : public testing::Test {
protected:
  Sample() {
    wm_ = std::make_unique<qvrtest::Child>(std::vector<std::string>{"openbox", "--sm-disable"},
                                           Env());
    // Openbox announces itself on the root window once it manages windows.
    EXPECT_TRUE(Eventually([&] {
      return X({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).out.find("window id") !=
             std::string::npos;
    })) << "the window manager did not start";
    // Openbox announces itself before it has finished starting; a window mapped in that moment
    // can stay unmanaged and unmapped.
    std::this_thread::sleep_for(500ms);
  }

  std::vector<std::string> Env() const { return {xvfb_.Env()}; }
  qvrtest::ProcessResult X(const std::vector<std::string>& argv) {
    return qvrtest::Run(argv, Env());
  }

  void Start(const std::string& cwd = "") {
    sample_ =
        std::make_unique<qvrtest::Child>(std::vector<std::string>{QVR_SAMPLE}, Env(),
                                         cwd.empty() ? dir_.Path() : cwd, dir_ / "sample.log");
    main_ = WaitWindow(kMainTitle);
    ASSERT_FALSE(main_.empty()) << "the dialog did not appear";
    origin_ = Origin(main_);
  }

  // The visible window whose title is exactly `title`; empty if none appears in time.
  std::string WaitWindow(const std::string& title, std::chrono::milliseconds deadline = 30s) {
    std::string id;
    Eventually(
        [&] {
          id = Windows(title).empty() ? "" : Windows(title).front();
          return !id.empty();
        },
        deadline);
    return id;
  }

  std::vector<std::string> Windows(const std::string& title) {
    std::istringstream out(
        X({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"}).out);
    std::vector<std::string> ids;
    for (std::string line; std::getline(out, line);)
      if (!line.empty())
        ids.push_back(line);
    return ids;
  }

  bool Viewable(const std::string& id) {
    return X({"xwininfo", "-id", id}).out.find("IsViewable") != std::string::npos;
  }

  // The client area's top-left corner on the screen (xdotool's geometry counts the frame in).
  TPoint Origin(const std::string& id) {
    const std::string info = X({"xwininfo", "-id", id}).out;
    return {std::stoi(Field(info, "Absolute upper-left X:")),
            std::stoi(Field(info, "Absolute upper-left Y:"))};
  }

  void ClickAt(int x, int y) {
    X({"xdotool", "mousemove", std::to_string(x), std::to_string(y)});
    X({"xdotool", "click", "1"});
  }
  void Click(Button button) {
    const Rect& r = kButtons[button];
    ClickAt(origin_.X + r.x + r.w / 2, origin_.Y + r.y + r.h / 2);
  }
  void Key(const std::string& keys) { X({"xdotool", "key", keys}); }

  // A button's caption is black when it is enabled and grey when it is not.
  bool Enabled(Button button) {
    const Rect& r = kButtons[button];
    for (std::uint32_t pixel :
         x_.GetPixels(origin_.X + r.x + 6, origin_.Y + r.y + 6, r.w - 12, r.h - 12)) {
      if ((pixel & 0xFF) < 48 && ((pixel >> 8) & 0xFF) < 48 && ((pixel >> 16) & 0xFF) < 48)
        return true;
    }
    return false;
  }
  States Buttons() {
    return {Enabled(Open), Enabled(Capture), Enabled(Exit), Enabled(TimeCapture)};
  }
  void ExpectButtons(States expected, const char* stage) {
    EXPECT_TRUE(Eventually([&] { return Buttons() == expected; }, 20s))
        << stage << ": Open/Capture/Exit/Time Capture enabled "
        << ::testing::PrintToString(Buttons()) << ", expected "
        << ::testing::PrintToString(expected);
  }

  // The text of a message box, which it publishes for other programs.
  std::string Text(const std::string& id) {
    const std::string out = X({"xprop", "-id", id, "_QVR_TEXT"}).out;
    const auto first = out.find('"');
    const auto last = out.rfind('"');
    return first == last ? "" : out.substr(first + 1, last - first - 1);
  }

  // A screenshot of a window with its frame and whatever shows over it (a hint), kept beside
  // the test for people to look at.
  void Screenshot(const std::string& id, const std::string& name) {
    std::filesystem::create_directories(QVR_ARTEFACTS);
    const TPoint at = Origin(id);
    const std::string info = X({"xwininfo", "-id", id}).out;
    const int width = std::stoi(Field(info, "Width:")) + 24 + 240;
    const int height = std::stoi(Field(info, "Height:")) + 2 * 40;
    const std::string crop = std::to_string(width) + "x" + std::to_string(height) + "+" +
                             std::to_string(std::max(at.X - 24, 0)) + "+" +
                             std::to_string(std::max(at.Y - 40, 0));
    X({"import", "-window", "root", "-crop", crop,
       std::string(QVR_ARTEFACTS) + "/" + name + ".png"});
  }

  // FLTK gives a window shown again a new X window: it is found by its title each time.
  void ExpectSpaceToggles(const char* stage) {
    const TPoint before = origin_;
    Key("space");
    EXPECT_TRUE(Eventually([&] { return Windows(kMainTitle).empty(); }))
        << stage << ": Space did not hide the dialog";
    Key("space");
    main_ = WaitWindow(kMainTitle);
    ASSERT_FALSE(main_.empty()) << stage << ": Space did not show the dialog";
    origin_ = Origin(main_);
    EXPECT_EQ(origin_, before) << stage << ": the dialog moved";
  }

  // Confirms the compression-options dialog that opening shows.
  void ConfirmOptions(const char* screenshot = nullptr) {
    const std::string dialog = WaitWindow(kOptionsTitle);
    ASSERT_FALSE(dialog.empty()) << "no compression-options dialog";
    if (screenshot)
      Screenshot(dialog, screenshot);
    Key("Return");
    EXPECT_TRUE(Eventually([&] { return Windows(kOptionsTitle).empty(); }));
  }

  std::string Log() {
    std::ifstream in(dir_ / "sample.log");
    return {std::istreambuf_iterator<char>(in), {}};
  }

  qvrtest::Xvfb xvfb_{800, 600, 24, qvrtest::kWithoutDamage};
  qvrtest::XClient x_{xvfb_.Name()};
  qvrtest::TempDir dir_;
  std::unique_ptr<qvrtest::Child> wm_;
  std::unique_ptr<qvrtest::Child> sample_;
  std::string main_;
  TPoint origin_;
};

TEST(SampleProgram, SaysItsVersion) {
  const auto r = qvrtest::Run({QVR_SAMPLE, "--version"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "sample 1.0.0.0\n");
}

TEST_F(Sample, RecordsByClicksAndTimerThenExitClosesTheFile) {
  // The watch as the server draws it, to know the hourglass when the dialog shows it.
  x_.SetRootCursor(150);
  X({"xdotool", "mousemove", "5", "5"});
  const std::vector<std::uint32_t> watch = x_.CursorImage();
  x_.SetRootCursor(68);

  ASSERT_NO_FATAL_FAILURE(Start());
  ExpectButtons({true, false, false, false}, "after start-up");
  const std::string names = X({"xprop", "-id", main_, "WM_CLASS", "WM_ICON_NAME"}).out;
  EXPECT_NE(names.find("\"KWX Screen Capture\""), std::string::npos) << names;
  EXPECT_NE(X({"xprop", "-id", main_, "_NET_WM_ICON"}).out.find("32 x 32"), std::string::npos);
  // Centred on the screen, whatever the form file's stored place.
  EXPECT_NEAR(origin_.X + 217 / 2, 400, 2);
  EXPECT_NEAR(origin_.Y + 113 / 2, 300, 2);
  ASSERT_NO_FATAL_FAILURE(ExpectSpaceToggles("after start-up"));
  X({"xdotool", "mousemove", std::to_string(origin_.X + 150), std::to_string(origin_.Y + 90)});
  std::this_thread::sleep_for(1500ms); // the hint appears after a pause
  Screenshot(main_, "sample-dialog");

  Click(Open);
  ConfirmOptions("options-dialog");
  ExpectButtons({false, true, false, true}, "after Open");
  ASSERT_NO_FATAL_FAILURE(ExpectSpaceToggles("after Open"));

  Click(Capture);
  Click(Capture);
  ExpectButtons({false, true, true, true}, "after Capture");

  Key("alt+t"); // the timer: 10 frames a second
  std::this_thread::sleep_for(1s);
  ASSERT_NO_FATAL_FAILURE(ExpectSpaceToggles("while Time Capture runs"));
  ExpectButtons({false, true, true, true}, "after Time Capture");
  Key("alt+s");
  Key("alt+t");
  std::this_thread::sleep_for(500ms);

  // Exit while the timer runs: the hourglass while the file is closed, then no message.
  std::atomic<bool> exited{false}, sawWatch{false};
  std::thread cursor([&] {
    qvrtest::XClient poll(xvfb_.Name());
    while (!exited && !sawWatch)
      sawWatch = poll.CursorImage() == watch;
  });
  Click(Exit);
  const int status = sample_->Wait(30s);
  exited = true;
  cursor.join();
  EXPECT_EQ(status, 0) << Log();
  EXPECT_TRUE(sawWatch) << "no hourglass while the recording was closed";
  EXPECT_EQ(Log(), "");

  // The default codec of a 24-bit screen, at the timer's 10 frames a second.
  const auto probe = qvrtest::Run({"ffprobe", "-v", "error", "-count_packets", "-show_entries",
                                   "stream=codec_name,r_frame_rate,nb_read_packets,width,height",
                                   "-of", "default=nw=1", dir_ / "tmp.avi"});
  EXPECT_NE(probe.out.find("codec_name=msvideo1"), std::string::npos) << probe.out;
  EXPECT_NE(probe.out.find("r_frame_rate=10/1"), std::string::npos) << probe.out;
  EXPECT_NE(probe.out.find("width=800\nheight=600"), std::string::npos) << probe.out;
  EXPECT_GE(qvrtest::FfprobePackets(dir_ / "tmp.avi"), 2 + 10);
  EXPECT_EQ(qvrtest::FfmpegWarnings(dir_ / "tmp.avi"), "");
  EXPECT_TRUE(std::filesystem::exists(dir_ / "temp.avi"));

  // The program gave Space back.
  auto other = display::OpenX11Display(xvfb_.Name());
  EXPECT_NE(other->GrabHotKey(0, VK_SPACE, [] {}), nullptr);
}

// The fixed-size form says it is a dialog that moves and closes only (Motif's hints: functions
// move and close; decorations border, title and menu), which window managers that honour it
// show with a close button alone. Openbox keeps its other buttons whatever a window says.
TEST_F(Sample, MainFormIsMarkedAsADialogThatMovesAndCloses) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string marks =
      X({"xprop", "-id", main_, "_NET_WM_WINDOW_TYPE", "_MOTIF_WM_HINTS"}).out;
  EXPECT_NE(marks.find("= _NET_WM_WINDOW_TYPE_DIALOG"), std::string::npos) << marks;
  EXPECT_NE(marks.find("= 0x3, 0x24, 0x1a, 0x0, 0x0"), std::string::npos) << marks;
}

TEST_F(Sample, FailuresShowTheirCodeOneMessageAtATime) {
  // A working folder that nobody can write into, root included: it is gone.
  const std::string work = dir_ / "work";
  std::filesystem::create_directory(work);
  ASSERT_NO_FATAL_FAILURE(Start(work));
  std::filesystem::remove(work);

  Click(Open);
  std::string box = WaitWindow(kBoxTitle);
  ASSERT_FALSE(box.empty()) << "no message after a failed open";
  EXPECT_EQ(Text(box), "Error =1");
  Screenshot(box, "message-box");
  Key("Return");
  EXPECT_TRUE(Eventually([&] { return Windows(kBoxTitle).empty(); }));
  ExpectButtons({false, true, false, true}, "after a failed Open");

  // Each tick fails; its message waits for the one before to be closed.
  Key("alt+t");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("message " + std::to_string(round + 1));
    box = WaitWindow(kBoxTitle);
    ASSERT_FALSE(box.empty());
    EXPECT_EQ(Text(box), "Error =2");
    std::this_thread::sleep_for(500ms); // five ticks
    EXPECT_EQ(Windows(kBoxTitle).size(), 1u);
    if (round == 0) {
      ASSERT_NO_FATAL_FAILURE(ExpectSpaceToggles("while a message is open"));
    }
    const std::string info = X({"xwininfo", "-id", box}).out;
    const TPoint at = Origin(box);
    const int width = std::stoi(Field(info, "Width:"));
    const int height = std::stoi(Field(info, "Height:"));
    ClickAt(at.X + width / 2, at.Y + height - 12 - 11); // OK
    EXPECT_TRUE(Eventually([&] { return !Viewable(box); }));
  }
  EXPECT_TRUE(sample_->Running());
}

TEST_F(Sample, SpaceHeldElsewhereAndTitleBarCloseWithoutClosingTheRecording) {
  auto other = display::OpenX11Display(xvfb_.Name());
  auto held = other->GrabHotKey(0, VK_SPACE, [] {});
  ASSERT_NE(held, nullptr);
  ASSERT_NO_FATAL_FAILURE(Start());
  ExpectButtons({true, false, false, false}, "after start-up");

  Click(Open);
  ConfirmOptions();
  Click(Capture);
  ExpectButtons({false, true, true, true}, "after Capture");

  // The close button at the right end of the title bar: the frame is the window's topmost
  // ancestor below the root.
  std::string frame = main_;
  for (;;) {
    const std::string parent =
        Field(X({"xwininfo", "-id", frame, "-tree"}).out, "Parent window id: ");
    if (parent.find("root window") != std::string::npos)
      break;
    frame = parent.substr(0, parent.find(' '));
  }
  const std::string info = X({"xwininfo", "-id", frame}).out;
  const TPoint at = Origin(frame);
  ClickAt(at.X + std::stoi(Field(info, "Width:")) - 10, at.Y + 10);
  EXPECT_EQ(sample_->Wait(20s), 0) << Log();
  EXPECT_EQ(Log(), "") << "the program should start and end silently";
  EXPECT_FALSE(std::filesystem::exists(dir_ / "temp.avi")) << "the recording was closed";
  EXPECT_GE(qvrtest::FfprobePackets(dir_ / "tmp.avi"), 1);
  held.reset();
  auto later = display::OpenX11Display(xvfb_.Name());
  EXPECT_NE(later->GrabHotKey(0, VK_SPACE, [] {}), nullptr) << "Space is still held";
}

} // namespace
