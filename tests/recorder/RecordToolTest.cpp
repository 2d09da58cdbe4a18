#include "Ffmpeg.h"
#include "Process.h"
#include "ToolRun.h"
#include "XClient.h"
#include "Xvfb.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <optional>
#include <thread>

namespace {

namespace fs = std::filesystem;

class RecordTool : public testing::Test {
protected:
  void SetUp() override {
    server_ = std::make_unique<qvrtest::Xvfb>(160, 120, 24, qvrtest::kWithoutDamage);
  }

  qvrtest::ProcessResult Record(std::vector<std::string> args, std::string env = "") {
    args.insert(args.begin(), QVR_RECORD);
    std::vector<std::string> environment{server_->Env()};
    if (!env.empty())
      environment.push_back(env);
    return qvrtest::Run(args, environment, dir_.Path());
  }
  // Runs a shell script in the test's directory with $RECORD naming the recorder.
  qvrtest::ProcessResult Shell(const std::string& script) {
    return qvrtest::Run({"bash", "-c", script},
                        {server_->Env(), std::string("RECORD=") + QVR_RECORD}, dir_.Path());
  }

  std::unique_ptr<qvrtest::Xvfb> server_;
  qvrtest::TempDir dir_;
};

// The names in a directory, sorted.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST_F(RecordTool, RecordsTheFramesAskedForAndEndsWithOneLineWhenNotOnATerminal) {
  auto r = Record({"--frames", "8", "--interval", "20", "--keyframes", "3", "clip.avi"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "");
  // Where the file is, how long and how big: 8 frames of 20 ms.
  char size[16] = {};
  EXPECT_EQ(
      std::sscanf(r.err.c_str(), "qvr-record: wrote clip.avi: 0.2 s, 8 frames, %15[0-9.] MB", size),
      1)
      << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  auto probed = qvrtest::Ffprobe(dir_ / "clip.avi");
  EXPECT_EQ(probed.codec, "msvideo1");
  EXPECT_EQ(probed.frameRate, "50/1");
  EXPECT_EQ(probed.keyFrames,
            (std::vector<bool>{true, false, false, true, false, false, true, false}));
  EXPECT_EQ(qvrtest::FfmpegWarnings(dir_ / "clip.avi"), "");

  // A codec for the first pass; the delivered file has the screen's default one.
  r = Record({"--seconds", "0.3", "--interval", "0", "--codec", "DIB ", "--no-cursor", "fast.avi"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(qvrtest::Ffprobe(dir_ / "fast.avi").codec, "msvideo1");
  EXPECT_EQ(qvrtest::FfmpegWarnings(dir_ / "fast.avi"), "");
}

TEST_F(RecordTool, TimerModeRecordsThroughTheComponent) {
  auto r = Record({"--timer", "--frames", "6", "--interval", "25", "timer.avi"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto probed = qvrtest::Ffprobe(dir_ / "timer.avi");
  EXPECT_EQ(probed.frameRate, "40/1");
  EXPECT_EQ(probed.keyFrames.size(), 6u);
  EXPECT_EQ(qvrtest::FfmpegWarnings(dir_ / "timer.avi"), "");

  auto stopped = Shell("$RECORD --timer --interval 20 sig.avi & pid=$!; sleep 1; kill -TERM $pid; "
                       "wait $pid");
  ASSERT_EQ(stopped.exitCode, 0) << stopped.err;
  EXPECT_GT(qvrtest::Ffprobe(dir_ / "sig.avi").keyFrames.size(), 5u);

  auto zero = Record({"--timer", "--interval", "0", "--frames", "1", "zero.avi"});
  EXPECT_EQ(zero.exitCode, 2);
  EXPECT_NE(zero.err.find("--timer takes an --interval from 1"), std::string::npos) << zero.err;
}

// ffprobe's "num/den" as a number.
double Rate(const std::string& fraction) {
  auto slash = fraction.find('/');
  return std::stod(fraction.substr(0, slash)) / std::stod(fraction.substr(slash + 1));
}

// The frames in a file, as `qvr-avi info` counts them (repeats too).
long long FramesInFile(const std::string& path) {
  const auto info = qvrtest::Run({QVR_AVI_TOOL, "info", path});
  long long frames = -1;
  const auto at = info.out.find("frames:");
  if (at != std::string::npos)
    std::sscanf(info.out.c_str() + at, "frames: %lld", &frames);
  return frames;
}

TEST_F(RecordTool, FileRateIsTheIntervalsOrTheMeasuredOne) {
  // 1000/70 exactly, not the 14/1 that whole frames per second would give.
  auto r = Record({"--frames", "3", "--interval", "70", "seventy.avi"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(qvrtest::Ffprobe(dir_ / "seventy.avi").frameRate, "100/7");
  // 30 frames per second by default.
  r = Record({"--frames", "3", "default.avi"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(qvrtest::Ffprobe(dir_ / "default.avi").frameRate, "30/1");

  // --fps N: rate N/1, and frames 1/N s apart on the schedule, not whole milliseconds apart (300
  // would be 333 frames a second at 3 ms).
  r = Record(
      {"--fps", "300", "--seconds", "1.5", "--codec", "DIB ", "--no-cursor", "--stats", "fps.avi"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  {
    long long frames = 0;
    double seconds = 0;
    ASSERT_EQ(std::sscanf(r.err.c_str(), "first pass: %lld frames, %lf s", &frames, &seconds), 2)
        << r.err;
    auto probed = qvrtest::Ffprobe(dir_ / "fps.avi");
    EXPECT_EQ(probed.frameRate, "300/1");
    // Slots a loaded machine missed count: they are repeats, on the same schedule.
    EXPECT_NEAR(double(frames) / seconds, 300, 9) << r.err;
    EXPECT_EQ(FramesInFile(dir_ / "fps.avi"), frames);
  }

  // As fast as possible: the frames' own rate, measured by the recorder's first pass.
  for (const char* codec : {"DIB ", "msvc"}) {
    SCOPED_TRACE(codec);
    r = Record(
        {"--seconds", "1", "--interval", "0", "--codec", codec, "--stats", "-y", "fast.avi"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    long long frames = 0;
    double seconds = 0;
    ASSERT_EQ(std::sscanf(r.err.c_str(), "first pass: %lld frames, %lf s", &frames, &seconds), 2)
        << r.err;
    ASSERT_GT(frames, 10);
    auto probed = qvrtest::Ffprobe(dir_ / "fast.avi");
    EXPECT_EQ(std::int64_t(probed.keyFrames.size()), frames);
    EXPECT_NEAR(Rate(probed.frameRate), double(frames) / seconds, 0.05 * double(frames) / seconds)
        << probed.frameRate;
    EXPECT_EQ(qvrtest::FfmpegWarnings(dir_ / "fast.avi"), "");
  }
}

// On a busy machine some frames start late: the slots they miss are repeats, so the file lasts
// as long as the recording did, on qvr-record's own schedule and on the component's timer.
TEST(RecordTimeline, FileLastsAsLongAsTheRecordingOnABusyMachine) {
  qvrtest::Xvfb server(1920, 1080, 24, qvrtest::kWithoutDamage);
  qvrtest::TempDir dir;
  struct Case {
    std::vector<std::string> args;
    double interval; // ms
  } cases[] = {
      {{"--interval", "20", "--seconds", "3"}, 20},
      // At 30 frames a second the faster Video 1 coder kept up on the timer too.
      {{"--timer", "--interval", "20", "--seconds", "3"}, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    // Two loops that burn the CPU the recorder runs on (one CPU, so that a machine with many
    // is as busy as one with few), and a desktop of noise that changes as fast as the X server
    // takes it, which keeps the coder busy and stalls grabs behind the server's other work.
    std::string command =
        "convert -size 1920x1080 xc: +noise Random a.ppm && "
        "convert -size 1920x1080 xc:gray +noise Gaussian b.ppm || exit 3; "
        "cpu=$(taskset -pc $$ | sed 's/.*: //; s/[-,].*//'); "
        "(while :; do display -window root a.ppm; display -window root b.ppm; done) & "
        "for k in 1 2; do (taskset -c $cpu bash -c 'while :; do :; done') & done; "
        "taskset -c $cpu $RECORD --stats -y";
    for (const auto& a : c.args)
      command += " " + a;
    command += " busy.avi; status=$?; kill $(jobs -p); wait; exit $status";
    const auto r = qvrtest::Run({"bash", "-c", command},
                                {server.Env(), std::string("RECORD=") + QVR_RECORD}, dir.Path());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    long long frames = 0;
    double seconds = 0;
    ASSERT_EQ(std::sscanf(r.err.c_str(), "first pass: %lld frames, %lf s", &frames, &seconds), 2)
        << r.err;
    const auto said = r.err.find(" frames repeated because the recorder was late");
    ASSERT_NE(said, std::string::npos) << r.err;
    const auto number = r.err.find_last_of(' ', said - 1) + 1;
    EXPECT_GT(std::stoll(r.err.substr(number, said - number)), 0) << r.err;
    const long long inFile = FramesInFile(dir / "busy.avi");
    EXPECT_EQ(inFile, frames);
    // The first pass's time runs from the first frame to the stop: the file lasts that long, to
    // within a frame, give or take how late the timer thread or the main thread ran on the
    // loaded machine to start and end that time (without the schedule, the file came a third
    // short).
    EXPECT_NEAR(double(inFile) * c.interval / 1000, seconds, c.interval / 1000 * 2 + 0.05 * seconds)
        << r.err;
    EXPECT_EQ(qvrtest::FfmpegWarnings(dir / "busy.avi"), "");
  }
}

// A fault gives the user its own reason, the same with frames on the recorder's schedule and on
// the capture component's timer; a fault during the recording leaves the frames before it in the
// file.
TEST_F(RecordTool, FaultsSayWhyWithAndWithoutTheTimer) {
  struct Case {
    const char* name;
    bool damage;        // a server that reports what changed: a still screen asks it nothing
    std::string script; // $MODE is empty or --timer; $XVFB is the X server's process
    std::string reason;
    const char* kept; // the file with the frames before the fault
  } cases[] = {
      {"file not creatable", false, "$RECORD $MODE --frames 1 /nonexistent/dir/x.avi",
       "qvr-record: OpenAVI: cannot create \"/nonexistent/dir/x.avi\": create "
       "'/nonexistent/dir/x.avi': No such file or directory\n",
       nullptr},
      // Files of at most 200 KiB: a few raw frames of 160 x 120 pixels fill them.
      {"disk full", false,
       "trap '' XFSZ; ulimit -f 200; $RECORD $MODE --interval 20 --frames 20 --codec 'DIB ' "
       "full.avi",
       "qvr-record: Could not add frame: write 'full.avi': File too large (after ", "full.avi"},
      {"X server gone", false,
       "timeout 20 $RECORD $MODE --interval 20 gone.avi & pid=$!; sleep 1; kill $XVFB; wait $pid",
       "failed: connection to display \"NAME\" lost (after ", "gone.avi"},
      {"X server gone from a still screen without a cursor", true,
       "timeout 20 $RECORD $MODE --no-cursor --interval 20 gone.avi & pid=$!; sleep 1; kill $XVFB; "
       "wait $pid",
       "qvr-record: connection to display \"NAME\" lost (after ", "gone.avi"},
  };
  for (const Case& c : cases)
    for (const std::string mode : {"", "--timer"}) {
      SCOPED_TRACE(std::string(c.name) + " " + mode);
      server_.reset();
      server_ = c.damage ? std::make_unique<qvrtest::Xvfb>(160, 120, 24)
                         : std::make_unique<qvrtest::Xvfb>(160, 120, 24, qvrtest::kWithoutDamage);
      std::string reason = c.reason;
      if (const auto at = reason.find("NAME"); at != std::string::npos)
        reason.replace(at, 4, server_->Name());
      auto r = Shell("MODE=" + mode + "; XVFB=" + std::to_string(server_->Pid()) + "; " + c.script);
      EXPECT_TRUE(qvrtest::ExitedSaying(r, 1, reason));
      if (c.kept) {
        EXPECT_GT(qvrtest::FfprobePackets(dir_ / c.kept), 0);
        fs::remove(dir_ / c.kept);
      }
    }
}

TEST_F(RecordTool, ErrorsExitNonZeroWithAMessage) {
  struct Case {
    std::vector<std::string> args;
    std::string env;
    int exitCode;
    std::string message;
  } cases[] = {
      {{}, "", 2, "no output file"},
      {{"--frames", "0", "x.avi"}, "", 2, "--frames takes"},
      {{"--interval", "-5", "x.avi"}, "", 2, "--interval takes"},
      {{"--frames", "2", "--seconds", "1", "x.avi"}, "", 2, "exclude each other"},
      {{"--codec", "toolong", "x.avi"}, "", 2, "--codec takes"},
      {{"--quality", "10001", "x.avi"}, "", 2, "--quality takes"},
      {{"--seconds", "0", "x.avi"},
       "",
       2,
       "--seconds takes a number from 0.001000 to 10000000.000000, not '0'"},
      {{"x.avi", "--interval"}, "", 2, "--interval needs a value"},
      {{"--interval=5", "x.avi"}, "", 2, "unknown option --interval=5"},
      {{"a.avi", "b.avi"}, "", 2, "more than one output file given"},
      {{"--fps", "0", "x.avi"}, "", 2, "--fps takes a number from 1 to 1000, not '0'"},
      {{"--fps", "30", "--interval", "20", "x.avi"}, "", 2, "--fps and --interval exclude"},
      {{"--timer", "--fps", "30", "x.avi"}, "", 2, "--timer takes whole milliseconds"},
      {{"--frames", "1", "x.avi"}, "DISPLAY=", 1, "DISPLAY is not set"},
      {{"--frames", "1", "/nonexistent/dir/x.avi"}, "", 1, "cannot create"},
      {{"--frames", "1", "--codec", "zzzz", "x.avi"}, "", 1, "Could not add frame"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(qvrtest::ExitedSaying(Record(c.args, c.env), c.exitCode, c.message));
  }
  // A command line that is wrong: one line, and where to look, not the whole help.
  EXPECT_EQ(Record({"--bogus", "x.avi"}).err,
            "qvr-record: unknown option --bogus\nTry 'qvr-record --help'.\n");
  EXPECT_EQ(qvrtest::Run({QVR_RECORD, "--help"}).exitCode, 0);
}

// A still screen costs a frame's grab and coding only when something in it changes: the other
// frames repeat the one before as empty chunks, which our reader, FFmpeg and repair count at
// their times; the finished file ends in a picture, as players end a stream at its last one.
class StillScreen : public RecordTool {
protected:
  void SetUp() override { server_ = std::make_unique<qvrtest::Xvfb>(160, 120, 24); }
};

// As fast as possible on a still screen: every frame is a picture grabbed anew (no repeats), and
// the file plays at the rate they were taken, however short each took.
TEST_F(StillScreen, AsFastAsPossibleEveryFrameIsAPictureAtTheRateTaken) {
  auto r = Record({"--interval", "0", "--frames", "200", "--stats", "fast.avi"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  long long frames = 0;
  double seconds = 0;
  ASSERT_EQ(std::sscanf(r.err.c_str(), "first pass: %lld frames, %lf s", &frames, &seconds), 2)
      << r.err;
  const auto probed = qvrtest::Ffprobe(dir_ / "fast.avi");
  EXPECT_EQ(std::int64_t(probed.keyFrames.size()), frames);
  EXPECT_NEAR(Rate(probed.frameRate), double(frames) / seconds, 0.05 * double(frames) / seconds)
      << probed.frameRate << "\n"
      << r.err;
}

TEST_F(StillScreen, FramesThatDidNotChangeAreRepeatsThatKeepTheirTimes) {
  auto r = Shell("xsetroot -solid '#c0c0c0'; $RECORD --interval 50 --frames 60 still.avi & "
                 "pid=$!; sleep 1.5; xsetroot -solid '#4080c0'; wait $pid");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto info = qvrtest::Run({QVR_AVI_TOOL, "info", dir_ / "still.avi"});
  EXPECT_NE(info.out.find("frames:      60 "), std::string::npos) << info.out;
  // Few pictures in the file: the first frames and the one after the change, and the last.
  const auto probed = qvrtest::Ffprobe(dir_ / "still.avi");
  EXPECT_LE(probed.keyFrames.size(), 6u);
  EXPECT_TRUE(probed.keyFrames.front());
  EXPECT_EQ(qvrtest::FfmpegWarnings(dir_ / "still.avi"), "");
  // FFmpeg at the file's constant rate: every frame, grey until the change, blue after it.
  auto decoded = qvrtest::Run({"ffmpeg", "-v", "error", "-i", dir_ / "still.avi", "-vf", "fps=20",
                               "-f", "rawvideo", "-pix_fmt", "bgr24", dir_ / "still.raw"});
  ASSERT_EQ(decoded.exitCode, 0) << decoded.err;
  std::ifstream raw(dir_ / "still.raw", std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(raw)),
                                std::istreambuf_iterator<char>());
  constexpr std::size_t kFrame = 160 * 120 * 3;
  ASSERT_EQ(bytes.size(), 60 * kFrame);
  int grey = 0, blue = 0;
  for (std::size_t n = 0; n < 60; ++n) {
    const auto b = std::uint8_t(bytes[n * kFrame]), r = std::uint8_t(bytes[n * kFrame + 2]);
    const bool isGrey = b > 150 && r > 150, isBlue = b > 150 && r < 100;
    EXPECT_TRUE(isGrey || isBlue) << "frame " << n;
    EXPECT_FALSE(isGrey && blue > 0) << "frame " << n << " is grey after the change";
    grey += isGrey;
    blue += isBlue;
  }
  // The change came 1.5 s into 3 s.
  EXPECT_GT(grey, 15);
  EXPECT_GT(blue, 15);

  // Killed while still: repair keeps every frame written, repeats too, about one a 50 ms.
  r = Shell("$RECORD --interval 50 killed.avi & pid=$!; sleep 2; kill -9 $pid; wait $pid; "
            "exit 0");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto repair = qvrtest::Run({QVR_AVI_TOOL, "repair", dir_ / "killed.avi", dir_ / "fixed.avi"});
  ASSERT_EQ(repair.exitCode, 0) << repair.err;
  EXPECT_EQ(qvrtest::FfmpegWarnings(dir_ / "fixed.avi"), "");
  info = qvrtest::Run({QVR_AVI_TOOL, "info", dir_ / "fixed.avi"});
  const auto at = info.out.find("frames:");
  ASSERT_NE(at, std::string::npos) << info.out;
  EXPECT_GE(std::stoi(info.out.substr(at + 7)), 20) << info.out;
}

// An 8-bit channel that 15-bit Video 1 keeps exactly.
std::uint32_t Channel(std::uint32_t k) {
  k %= 32;
  return k << 3 | k >> 2;
}

TEST_F(StillScreen, ASmallChangingAreaAndAMovingCursorGiveTheWholeGrabsPictures) {
  // A background of 4x4 blocks, each of its own colour, which Video 1 keeps exactly: a row left
  // from an older picture or put in the wrong place shows.
  constexpr int kWidth = 160, kHeight = 120;
  std::vector<std::uint32_t> background;
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x)
      background.push_back(Channel(x / 4) << 16 | Channel(y / 4 * 3) << 8 | Channel(x / 4 + y / 4));
  qvrtest::XClient x(server_->Name());
  x.PutPixels(0, 0, kWidth, kHeight, background);
  x.Sync();
  // A 16x12 square at 100,60 takes colour after colour, far apart, while the recording runs.
  constexpr int kLeft = 100, kTop = 60, kSide = 16, kRows = 12, kColours = 30;
  auto Colour = [](int k) {
    return Channel(std::uint32_t(k * 13)) << 16 | Channel(std::uint32_t(31 - k * 7)) << 8 |
           Channel(std::uint32_t(k * 5 + 16));
  };
  {
    qvrtest::Child recorder(
        {QVR_RECORD, "--interval", "40", "--seconds", "3", "--no-cursor", "square.avi"},
        {server_->Env()}, dir_.Path());
    for (int k = 0; k < kColours; ++k) {
      std::this_thread::sleep_for(std::chrono::milliseconds(70));
      x.PutPixels(kLeft, kTop, kSide, kRows, std::vector<std::uint32_t>(kSide * kRows, Colour(k)));
      x.Sync();
    }
    ASSERT_EQ(recorder.Wait(std::chrono::seconds(30)), 0);
  }
  EXPECT_EQ(qvrtest::FfmpegWarnings(dir_ / "square.avi"), "");
  const auto frames = qvrtest::FfmpegFramesBgr24(dir_ / "square.avi", kWidth, kHeight);
  ASSERT_GT(frames.size(), 50u);
  int last = -1;
  for (std::size_t n = 0; n < frames.size(); ++n) {
    // Every frame is the background with the square in one of its colours, in their order.
    std::optional<int> colour;
    int wrong = 0;
    for (int y = 0; y < kHeight; ++y)
      for (int px = 0; px < kWidth; ++px) {
        const bool inSquare = px >= kLeft && px < kLeft + kSide && y >= kTop && y < kTop + kRows;
        const std::uint8_t* p = &frames[n][std::size_t(y * kWidth + px) * 3];
        const std::uint32_t rgb = std::uint32_t(p[2]) << 16 | std::uint32_t(p[1]) << 8 | p[0];
        if (inSquare && !colour && rgb != background[std::size_t(y * kWidth + px)]) {
          for (int k = std::max(last, 0); k < kColours && !colour; ++k)
            if (rgb == Colour(k))
              colour = k;
        }
        const std::uint32_t want =
            inSquare && colour ? Colour(*colour) : background[std::size_t(y * kWidth + px)];
        wrong += rgb != want;
      }
    EXPECT_EQ(wrong, 0) << "frame " << n;
    if (colour)
      last = *colour;
  }
  EXPECT_GT(last, kColours / 2) << "the square's colours were not recorded";

  // The pointer wanders, then rests half over the square while it changes: the last frame has
  // the cursor where it rests and nowhere else, whole, as a recording of that one frame has it.
  {
    qvrtest::Child recorder({QVR_RECORD, "--interval", "40", "--seconds", "3", "moving.avi"},
                            {server_->Env()}, dir_.Path());
    for (const auto& [px, py] : std::vector<std::pair<int, int>>{
             {10, 10}, {60, 30}, {61, 31}, {120, 90}, {40, 100}, {kLeft + 8, kTop - 4}}) {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      ASSERT_EQ(qvrtest::Run({"xdotool", "mousemove", std::to_string(px), std::to_string(py)},
                             {server_->Env()})
                    .exitCode,
                0);
    }
    for (int k = 0; k < 10; ++k) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      x.PutPixels(kLeft, kTop, kSide, kRows, std::vector<std::uint32_t>(kSide * kRows, Colour(k)));
      x.Sync();
    }
    ASSERT_EQ(recorder.Wait(std::chrono::seconds(30)), 0);
  }
  ASSERT_EQ(Record({"--frames", "1", "still.avi"}).exitCode, 0);
  const auto moving = qvrtest::FfmpegFramesBgr24(dir_ / "moving.avi", kWidth, kHeight);
  const auto still = qvrtest::FfmpegFramesBgr24(dir_ / "still.avi", kWidth, kHeight);
  ASSERT_FALSE(moving.empty());
  ASSERT_EQ(still.size(), 1u);
  EXPECT_GT(qvrtest::Psnr(moving.back(), still.front()), 45.0);
}

TEST_F(RecordTool, ScreenThatShrinksAndGrowsKeepsTheFrameSizeWithBlackBeyondIt) {
  // A background of the root's own, which the server paints again after each change of size.
  ASSERT_EQ(Shell("xsetroot -solid '#c0c0c0'").exitCode, 0);
  // Xvfb takes the new size, though xrandr complains that its one output is larger.
  auto r = Shell("$RECORD --interval 20 --seconds 20 --no-cursor resized.avi & pid=$!; sleep 1; "
                 "xrandr --fb 100x80 >/dev/null 2>&1; sleep 1; xrandr --fb 160x120 >/dev/null "
                 "2>&1; sleep 1; kill -INT $pid; wait $pid");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(qvrtest::FfmpegWarnings(dir_ / "resized.avi"), "");
  const auto frames = qvrtest::FfmpegFramesBgr24(dir_ / "resized.avi", 160, 120);
  ASSERT_GT(frames.size(), 50u);
  // Grey everywhere at first; while the screen is 100x80, black beyond it.
  auto At = [](const std::vector<std::uint8_t>& frame, int x, int y) {
    return frame[std::size_t(y * 160 + x) * 3];
  };
  EXPECT_GT(At(frames[0], 150, 110), 150);
  bool shrunk = false;
  for (const auto& frame : frames)
    shrunk =
        shrunk || (At(frame, 150, 110) == 0 && At(frame, 130, 40) == 0 && At(frame, 90, 70) > 150);
  EXPECT_TRUE(shrunk);
}

// SIGHUP is the terminal closing: the file is finished as for Ctrl-C.
TEST_F(RecordTool, SignalsStopTheRecordingAndASecondOneDoesNotSpoilTheFile) {
  for (const std::string signal : {"TERM", "INT", "HUP"}) {
    SCOPED_TRACE(signal);
    const std::string file = signal + ".avi";
    auto r = Shell("$RECORD --interval 20 " + file + " & pid=$!; sleep 1; kill -" + signal +
                   " $pid; sleep 0.05; kill -INT $pid 2>/dev/null; wait $pid");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(qvrtest::FfmpegWarnings(dir_ / file), "");
    EXPECT_GT(qvrtest::Ffprobe(dir_ / file).keyFrames.size(), 5u);
  }
}

// An existing file is kept unless -y (--overwrite) is given or, on a terminal, the user says so.
TEST_F(RecordTool, AnExistingFileIsOverwrittenOnlyWhenAskedFor) {
  { std::ofstream(dir_ / "keep.avi") << "mine"; }
  EXPECT_EQ(Record({"--frames", "2", "keep.avi"}).err,
            "qvr-record: keep.avi exists; -y overwrites it\n");
  // On a terminal (script gives the recorder one) it asks; only y or yes go on.
  auto OnATerminal = [this](const std::string& answer) {
    return Shell("printf '" + answer +
                 "\\n' | script -qec '$RECORD --frames 2 keep.avi' /dev/null");
  };
  auto no = OnATerminal("n");
  EXPECT_EQ(no.exitCode, 2);
  EXPECT_NE(no.out.find("File 'keep.avi' exists. Overwrite? [y/N] "), std::string::npos) << no.out;
  EXPECT_EQ(Contents(dir_ / "keep.avi"), "mine");
  auto yes = OnATerminal("yes");
  ASSERT_EQ(yes.exitCode, 0) << yes.out;
  EXPECT_EQ(qvrtest::Ffprobe(dir_ / "keep.avi").keyFrames.size(), 2u);
  for (const char* option : {"-y", "--overwrite"}) {
    auto r = Record({option, "--frames", "3", "keep.avi"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(qvrtest::Ffprobe(dir_ / "keep.avi").keyFrames.size(), 3u) << option;
  }
}

// The finish writes a work file of its own beside the output and renames it over the output:
// nothing lands in the current directory (a "temp.avi" of the user's stays as it was), nothing is
// left beside the output, and a finish that fails leaves the first pass whole and says where.
TEST_F(RecordTool, FinishesThroughAWorkFileBesideTheOutputAndLeavesNothingElse) {
  { std::ofstream(dir_ / "temp.avi") << "mine"; }
  fs::create_directory(dir_ / "out");
  auto r = Record({"--frames", "3", "out/clip.avi"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(Contents(dir_ / "temp.avi"), "mine");
  EXPECT_EQ(Names(dir_ / "out"), std::vector<std::string>{"clip.avi"});
  EXPECT_EQ(qvrtest::FfmpegWarnings(dir_ / "out/clip.avi"), "");

  // A name that fits, beside which no longer work file's name does (NAME_MAX is 255): the second
  // pass cannot start.
  const std::string name = std::string(240, 'n') + ".avi";
  r = Record({"--frames", "3", "out/" + name});
  EXPECT_TRUE(qvrtest::ExitedSaying(r, 1, "; the recording is kept in out/" + name + "\n"));
  EXPECT_EQ(Names(dir_ / "out"), (std::vector<std::string>{"clip.avi", name}));
  EXPECT_EQ(qvrtest::Ffprobe(dir_ / ("out/" + name)).keyFrames.size(), 3u);
  EXPECT_EQ(qvrtest::FfmpegWarnings(dir_ / ("out/" + name)), "");
}

// The file being recorded is locked: a second recorder into it and a repair of it refuse before
// writing anything, and the recording goes on to its end.
TEST_F(RecordTool, AFileBeingRecordedIsRefusedToASecondRecorderAndToRepair) {
  qvrtest::Child recorder({QVR_RECORD, "--fps", "40", "--frames", "120", "busy.avi"},
                          {server_->Env()}, dir_.Path());
  for (int k = 0; k < 200 && !(fs::exists(dir_ / "busy.avi") && fs::file_size(dir_ / "busy.avi"));
       ++k)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_TRUE(qvrtest::ExitedSaying(Record({"-y", "--frames", "2", "busy.avi"}), 1,
                                    "'busy.avi' is locked: another program is writing"));
  EXPECT_TRUE(qvrtest::ExitedSaying(qvrtest::Run({QVR_AVI_TOOL, "repair", dir_ / "busy.avi"}), 1,
                                    "busy.avi' is locked"));
  ASSERT_EQ(recorder.Wait(std::chrono::seconds(60)), 0);
  EXPECT_EQ(FramesInFile(dir_ / "busy.avi"), 120);
  EXPECT_EQ(qvrtest::FfmpegWarnings(dir_ / "busy.avi"), "");
}

// Two recorders of two screens, one red and one blue, in one directory, started together so that
// their closes meet: every file holds its own screen, whichever close saved "temp.avi" last. Each
// file has the rate it was taken at: the frames are decoded one for one, not to a common rate.
TEST_F(RecordTool, RecordingsClosingTogetherInOneDirectoryKeepTheirOwnScreens) {
  constexpr int kWidth = 64, kHeight = 48, kRounds = 50, kFrames = 3;
  qvrtest::Xvfb red(kWidth, kHeight, 24), blue(kWidth, kHeight, 24);
  qvrtest::XClient paintRed(red.Name()), paintBlue(blue.Name());
  paintRed.PutPixels(0, 0, kWidth, kHeight, std::vector<std::uint32_t>(kWidth * kHeight, 0xff0000));
  paintBlue.PutPixels(0, 0, kWidth, kHeight,
                      std::vector<std::uint32_t>(kWidth * kHeight, 0x0000ff));
  paintRed.Sync();
  paintBlue.Sync();
  auto r = qvrtest::Run(
      {"bash", "-c",
       "for r in $(seq " + std::to_string(kRounds) +
           "); do"
           "  DISPLAY=$RED $RECORD --interval 0 --frames 3 --no-cursor red$r.avi & a=$!;"
           "  DISPLAY=$BLUE $RECORD --interval 0 --frames 3 --no-cursor blue$r.avi & b=$!;"
           "  wait $a && wait $b || exit 1;"
           "  printf 'file red%d.avi\nfile blue%d.avi\n' $r $r >>list.txt;"
           "done;"
           "ffmpeg -v error -f concat -safe 0 -i list.txt -fps_mode passthrough -f rawvideo"
           " -pix_fmt rgb24 all.rgb"},
      {"RED=" + red.Name(), "BLUE=" + blue.Name(), std::string("RECORD=") + QVR_RECORD},
      dir_.Path());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::ifstream in(dir_ / "all.rgb", std::ios::binary);
  std::vector<char> rgb((std::istreambuf_iterator<char>(in)), {});
  const std::size_t fileBytes = std::size_t(kWidth) * kHeight * 3 * kFrames;
  ASSERT_EQ(rgb.size(), fileBytes * 2 * kRounds);
  for (int k = 0; k < 2 * kRounds; ++k) {
    const bool isRed = k % 2 == 0;
    const char* first = rgb.data() + fileBytes * std::size_t(k);
    EXPECT_EQ(std::vector<char>(first, first + 3),
              (isRed ? std::vector<char>{'\xff', 0, 0} : std::vector<char>{0, 0, '\xff'}))
        << (isRed ? "red" : "blue") << k / 2 + 1 << ".avi holds the other screen";
  }
}

TEST_F(RecordTool, KilledRecordingKeepsItsFramesAndRepairs) {
  // Killed at a moment that differs from run to run; the file is patched at least every second.
  // The screen changes all the while, so that every frame is a picture.
  auto r = Shell("(while :; do xsetroot -solid red; xsetroot -solid blue; done) & painter=$!; "
                 "$RECORD --interval 20 killed.avi & pid=$!; sleep 2.$((RANDOM % 10)); "
                 "kill -9 $pid; wait $pid; kill $painter; exit 0");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto recovered = qvrtest::FfmpegFramesBgr24(dir_ / "killed.avi", 160, 120);
  EXPECT_GE(recovered.size(), 20u) << "frames written a second and more before the kill";
  auto repair = qvrtest::Run({QVR_AVI_TOOL, "repair", dir_ / "killed.avi", dir_ / "fixed.avi"});
  ASSERT_EQ(repair.exitCode, 0) << repair.err;
  EXPECT_EQ(qvrtest::FfmpegWarnings(dir_ / "fixed.avi"), "");
  EXPECT_GE(qvrtest::Ffprobe(dir_ / "fixed.avi").keyFrames.size(), recovered.size());
}

} // namespace
