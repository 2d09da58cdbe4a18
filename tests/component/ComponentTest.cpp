/*
 * Exercises the TQVR_SCRCAP component through its public methods: starting values, published
 * properties and the form file made from them, then the codes, messages and files of its recording
 * calls. Each test gets a small memory screen and a directory of its own from the Component
 * fixture. The open recording is state of QVR_AVI that all components share, so the fixture closes
 * one that a test left open before the next test starts. Recording calls go open, capture, close;
 * capture or close without an open recording returns that method's code.
 */
#include "Ffmpeg.h"
#include "Process.h"
#include "Pump.h"
#include "QVR_AVI.h"
#include "QVR_SC.h"
#include "avifile/Reader.h"
#include "display/MemoryDisplay.h"
#include "vcl/FormFiles.h"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace {

using QVR_SC::TQVR_SCRCAP;

// The frames of a file: as FFmpeg counts them, or as our reader does where FFmpeg cannot run
// (under Wine).
std::size_t FramesIn(const std::string& path) {
  // The size of keyFrames serves as the frame count, which is right only while it has one entry
  // for each frame and not one for each key frame.
  if (qvrtest::HaveFfmpeg())
    return qvrtest::Ffprobe(path).keyFrames.size();
  return avifile::Reader(path).Frames().size();
}

// Gives each test a 32x24 screen in memory at 24 bits and a working directory of its own, so that
// a relative name such as the component's default tmp.avi lands there and not in the directory the
// tests were started from.
class Component : public testing::Test {
protected:
  // Runs once, before the first test of the suite: reading a component back from a form file needs
  // its class registered.
  static void SetUpTestSuite() { vcl::RegisterClass(TQVR_SCRCAP::StaticClass()); }
  void SetUp() override {
    display::Install(std::make_unique<display::MemoryDisplay>(32, 24, 24));
    // Comes after the install because the colour mode is to be that of the memory screen, and
    // before any test opens a file.
    QVR_AVI::ProbeColorMode();
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    oldCwd_ = cwd;
    ASSERT_EQ(chdir(dir_.Path().c_str()), 0);
  }
  void TearDown() override {
    // A test that stopped at a failed ASSERT may leave the shared recording open. It is closed
    // while the display is still installed and the directory still current.
    if (QVR_AVI::pfile)
      QVR_AVI::CloseAVI();
    display::Install(nullptr);
    // Members are destroyed after TearDown, so the process has left dir_ by the time the TempDir
    // goes.
    EXPECT_EQ(chdir(oldCwd_.c_str()), 0);
  }
  qvrtest::TempDir dir_;
  std::string oldCwd_;
};

// The names of the properties a form file lists for its root.
std::set<std::string> WrittenProperties(const std::string& text) {
  std::set<std::string> names;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // Lines without " = " are passed over. In "  TimerEnabled = False" the name starts at 2 and
    // the separator is at 14, so the 12 characters between them are kept.
    auto eq = line.find(" = ");
    if (eq != std::string::npos)
      names.insert(line.substr(line.find_first_not_of(' '), eq - line.find_first_not_of(' ')));
  }
  return names;
}

TEST_F(Component, StartsWithTheDocumentedValues) {
  TQVR_SCRCAP c(nullptr);
  EXPECT_FALSE(c.TimerEnabled());
  EXPECT_EQ(c.TimerInterval(), 100);
  EXPECT_EQ(c.TimerThreadPriority(), vcl::tpTimeCritical);
  EXPECT_TRUE(c.GetCaptureCursor());
  EXPECT_FALSE(c.GetCompressionOptions());
  EXPECT_EQ(c.GetDwKeyFrameEvery(), 200);
  EXPECT_EQ(c.GetFinishedCodec(), "") << "the colour mode's default codec";
  EXPECT_EQ(c.GetSoundSources(), "") << "no sound";
  EXPECT_EQ(c.GetFilename(), "tmp.avi");
  EXPECT_TRUE(c.HotKeysActive());
  EXPECT_FALSE(c.OnTimer());
  EXPECT_FALSE(c.OnHotKey());
  // The thread exists from the start, but stays suspended while TimerEnabled is false.
  EXPECT_TRUE(c.TimerThread().Suspended());
  EXPECT_EQ(c.TimerThread().Priority(), vcl::tpTimeCritical);

  // Compared as a list, so the order of the properties counts as well as their names; the two
  // inherited ones come first.
  std::vector<std::string> published;
  for (const vcl::TPropInfo* p : TQVR_SCRCAP::StaticClass().AllProperties())
    published.push_back(p->Name());
  EXPECT_EQ(published,
            (std::vector<std::string>{"Name", "Tag", "TimerEnabled", "TimerInterval", "OnTimer",
                                      "TimerThreadPriority", "CaptureCursor", "CompressionOptions",
                                      "KeyFrameEvery", "FinishedCodec", "SoundSources",
                                      "AVIFilename", "HotKeysActive", "OnHotKey"}));
}

TEST_F(Component, FormFileOfANewComponentListsWhatDiffersFromTheDeclaredDefaults) {
  TQVR_SCRCAP c(nullptr);
  c.SetName("Capture1");
  std::string text = vcl::WriteComponent(c);
  // TimerInterval is missing here because its starting value, 100, equals the declared default.
  // TimerEnabled is present because it starts False while True is declared. Name was set too, but
  // is not among the listed properties.
  EXPECT_EQ(WrittenProperties(text),
            (std::set<std::string>{"TimerEnabled", "TimerThreadPriority", "CaptureCursor",
                                   "AVIFilename", "HotKeysActive"}))
      << text;
  EXPECT_NE(text.find("TimerEnabled = False"), std::string::npos);
  EXPECT_NE(text.find("CaptureCursor = True"), std::string::npos);
  EXPECT_NE(text.find("AVIFilename = 'tmp.avi'"), std::string::npos);
}

TEST_F(Component, FormFileRoundTripKeepsTheDeclaredDefaultQuirks) {
  TQVR_SCRCAP c(nullptr);
  c.SetName("Capture1");
  c.SetEnabled(true);        // equal to the declared default: left out, reads back False
  c.SetCaptureCursor(false); // likewise: reads back True
  c.SetInterval(40);
  c.SetThreadPriority(vcl::tpLower);
  c.SetCompressionOptions(true);
  c.SetDwKeyFrameEvery(7);
  c.SetFinishedCodec("H264");
  c.SetSoundSources("desktop,microphone");
  c.SetFilename("");
  std::string text = vcl::WriteComponent(c);
  EXPECT_EQ(text.find("TimerEnabled"), std::string::npos) << text;
  EXPECT_EQ(text.find("CaptureCursor"), std::string::npos) << text;
  EXPECT_EQ(text.find("AVIFilename"), std::string::npos) << text;

  // A property left out of the text keeps what the constructor gave it, not the declared default.
  // That is why True for TimerEnabled comes back as False, while 40 for the interval, which was
  // written, comes back as it was.
  auto read = vcl::ReadComponent(text);
  auto& back = dynamic_cast<TQVR_SCRCAP&>(*read);
  EXPECT_FALSE(back.TimerEnabled());
  EXPECT_TRUE(back.GetCaptureCursor());
  EXPECT_EQ(back.TimerInterval(), 40);
  EXPECT_EQ(back.TimerThreadPriority(), vcl::tpLower);
  // Reading must go through the setter, so that the priority reaches the thread and not just the
  // property.
  EXPECT_EQ(back.TimerThread().Priority(), vcl::tpLower);
  EXPECT_TRUE(back.GetCompressionOptions());
  EXPECT_EQ(back.GetDwKeyFrameEvery(), 7);
  EXPECT_EQ(back.GetFinishedCodec(), "H264");
  EXPECT_EQ(back.GetSoundSources(), "desktop,microphone");
  EXPECT_EQ(back.GetFilename(), "tmp.avi") << "an empty name is not written";
  EXPECT_TRUE(back.TimerThread().Suspended());
}

// Beside each code, the reason: the recorder's own message, and nothing once a call succeeds.
TEST_F(Component, EachFailedCallKeepsItsReasonBesideItsCode) {
  // One component goes through all the rows in order, and each row relies on the state the earlier
  // ones left: the second open fails only because a.avi is still open. The lambdas run in the loop
  // below, not while the table is built.
  TQVR_SCRCAP c(nullptr);
  EXPECT_EQ(c.LastErrorMessage(), "");
  const struct {
    std::function<std::int32_t()> call;
    std::int32_t code;
    std::string reason;
  } calls[] = {
      {[&] { return c.CaptureScreen(); }, 2, "Could not add frame: no recording is open"},
      {[&] { return c.CloseAVI(); }, 3, "no recording is open"},
      {[&] { return c.OpenAVI("/nonexistent/dir/x.avi"); }, 1, "/nonexistent/dir/x.avi"},
      {[&] { return c.OpenAVI(dir_ / "a.avi"); }, 0, ""},
      {[&] { return c.OpenAVI(dir_ / "b.avi"); }, 1, "a.avi\" is already open"},
      {[&] { return c.CaptureScreen(); }, 0, ""},
      {[&] { return c.CloseAVI(); }, 0, ""},
  };
  for (const auto& k : calls) {
    EXPECT_EQ(k.call(), k.code) << k.reason;
    // Read straight after the call, since the next one replaces the message. A success must leave
    // it empty; for a failure the expected reason need only be part of it.
    const std::string message = c.LastErrorMessage();
    if (k.reason.empty())
      EXPECT_EQ(message, "");
    else
      EXPECT_NE(message.find(k.reason), std::string::npos) << message;
  }
}

TEST_F(Component, ResultCodesAreZeroOrTheMethodsOwnCode) {
  TQVR_SCRCAP c(nullptr);
  EXPECT_EQ(c.CaptureScreen(), 2);
  EXPECT_EQ(c.CloseAVI(), 3);
  EXPECT_EQ(c.OpenAVI("/nonexistent/dir/x.avi"), 1);
  EXPECT_EQ(c.OpenAVI(dir_ / "a.avi"), 0);
  // The refused open leaves the first recording as it was: both captures below still go into
  // a.avi.
  EXPECT_EQ(c.OpenAVI(dir_ / "b.avi"), 1) << "a recording is already open";
  c.SetCaptureCursor(false);
  EXPECT_EQ(c.CaptureScreen(), 0);
  c.SetCaptureCursor(true);
  EXPECT_EQ(c.CaptureScreen(), 0);
  EXPECT_EQ(c.CloseAVI(), 0);
  EXPECT_EQ(c.CaptureScreen(), 2);
  EXPECT_EQ(c.CloseAVI(), 3);
  // Only the two captures that returned 0 count; those made before the open and after the close
  // add no frame.
  EXPECT_EQ(FramesIn(dir_ / "a.avi"), 2u);
}

TEST_F(Component, TwoComponentsShareTheOneRecording) {
  TQVR_SCRCAP first(nullptr), second(nullptr);
  ASSERT_EQ(first.OpenAVI(dir_ / "shared.avi"), 0);
  // The component that captures or closes need not be the one that opened: there is one recording
  // for the process, and the frames of both end up in it.
  EXPECT_EQ(second.CaptureScreen(), 0);
  EXPECT_EQ(first.CaptureScreen(), 0);
  EXPECT_EQ(second.CloseAVI(), 0);
  EXPECT_EQ(FramesIn(dir_ / "shared.avi"), 2u);
}

TEST_F(Component, FrameRateIsAThousandOverTheIntervalAndTheIntervalReachesTheRecorder) {
  struct Case {
    std::uint16_t interval;
    // The fraction is reduced only where the interval divides 1000: 40 gives 25/1, but 1500 stays
    // 1000/1500 and does not become 2/3.
    DWORD rate, scale;
  } cases[] = {{100, 10, 1}, {40, 25, 1},  {33, 1000, 33},
               {1, 1000, 1}, {1000, 1, 1}, {1500, 1000, 1500}};
  for (const auto& c : cases) {
    TQVR_SCRCAP cap(nullptr);
    cap.SetInterval(c.interval);
    // Differs from the starting value of 200, so the check below shows that the setting was passed
    // on.
    cap.SetDwKeyFrameEvery(7);
    ASSERT_EQ(cap.OpenAVI(dir_ / "rate.avi"), 0);
    EXPECT_EQ(QVR_AVI::asi.dwRate, c.rate) << c.interval;
    EXPECT_EQ(QVR_AVI::asi.dwScale, c.scale) << c.interval;
    EXPECT_EQ(QVR_AVI::aco.dwKeyFrameEvery, 7u);
    EXPECT_EQ(cap.CloseAVI(), 0);
  }
}

// Ticks that take longer than the interval: the slots they overran are repeats, so the file's
// frames span the time the ticks did; frames taken by hand are one a call.
TEST_F(Component, SlowTicksKeepTheFileToTheClockAndFramesByHandAreOneACall) {
  using Clock = std::chrono::steady_clock;
  TQVR_SCRCAP cap(nullptr);
  cap.SetInterval(20);
  ASSERT_EQ(cap.OpenAVI(dir_ / "slow.avi"), 0);
  // Two frames by hand before the timer starts; however long they take, they add one frame each.
  ASSERT_EQ(cap.CaptureScreen(), 0);
  ASSERT_EQ(cap.CaptureScreen(), 0);
  int ticks = 0;
  std::optional<Clock::time_point> first;
  Clock::time_point last;
  cap.SetOnTimer([&](vcl::TObject*) {
    // Taken before the capture and the sleep, so first and last mark the starts of ticks, and the
    // time between them is what the file has to cover.
    last = Clock::now();
    if (!first)
      first = last;
    EXPECT_EQ(cap.CaptureScreen(), 0) << cap.LastErrorMessage();
    // Every third tick, beginning with the first, sleeps 70 ms and so overruns at least three 20
    // ms slots. The thirtieth is a short one, so no long overrun follows the last time noted.
    std::this_thread::sleep_for(std::chrono::milliseconds(ticks % 3 == 0 ? 70 : 5));
    if (++ticks == 30)
      cap.SetEnabled(false);
  });
  cap.SetEnabled(true);
  // Past this point thirty ticks have run, so first holds a value and may be dereferenced.
  ASSERT_TRUE(qvrtest::PumpUntil([&] { return ticks >= 30; }));
  ASSERT_EQ(cap.CloseAVI(), 0);
  const double slots = std::chrono::duration<double, std::milli>(last - *first).count() / 20;
  const auto frames = avifile::Reader(dir_ / "slow.avi").Frames().size();
  EXPECT_GT(QVR_AVI::LateRepeats(), 0);
  // Two frames by hand, one for the first tick, and one for each 20 ms slot from there to the last
  // tick, repeats included. The margin allows for ticks that start a little off their slot.
  EXPECT_NEAR(double(frames), 2 + 1 + slots, 1.5);
}

// The rate is 1000 divided by the interval, so 0 cannot be turned into one. This surfaces as an
// exception and not as OpenAVI's code 1, and it comes before a file is made or pfile is set.
TEST_F(Component, ZeroIntervalOpenThrowsDivisionByZeroAndTouchesNothing) {
  TQVR_SCRCAP c(nullptr);
  c.SetInterval(0);
  EXPECT_THROW(c.OpenAVI(dir_ / "zero.avi"), vcl::EDivByZero);
  EXPECT_EQ(QVR_AVI::pfile, nullptr);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "zero.avi"));
}

} // namespace
