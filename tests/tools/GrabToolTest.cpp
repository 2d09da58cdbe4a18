/*
 * Runs the grab tool against a private Xvfb and compares the pictures it writes with captures that
 * the library makes in the test's own process. Start paints a pattern on the server and installs
 * an X11Display for that server, so both sides look at the same screen. The tool's files are
 * decoded by FFmpeg, which keeps the check independent of the library's own handling of bitmaps.
 * The last tests look at what the tool says on standard error and at its exit status.
 */
#include "../capture/Expect.h"
#include "Process.h"
#include "QVR_AVI.h"
#include "QVR_sCap.h"
#include "ToolRun.h"
#include "XClient.h"
#include "Xvfb.h"
#include "display/X11Display.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace {

constexpr int kWidth = 160;
constexpr int kHeight = 100;

class GrabTool : public testing::Test {
protected:
  void SetUp() override { Start(kWidth, kHeight); }
  void Start(int width, int height) {
    // A fatal failure here ends only Start, but GoogleTest then skips the test body, since it
    // happened within SetUp.
    ASSERT_TRUE(qvrtest::HasProgram("ffmpeg")) << "ffmpeg is needed to read the files back";
    server_ = std::make_unique<qvrtest::Xvfb>(width, height, 24);
    qvrtest::XClient client(server_->Name());
    std::vector<std::uint32_t> pixels(std::size_t(width) * height);
    // Neighbouring pixels get different values, so a picture shifted by a column or a row does not
    // match.
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x)
        pixels[std::size_t(y) * width + x] = std::uint32_t(x * 1601 + y * 40503) & 0xFFFFFF;
    client.PutPixels(0, 0, width, height, pixels);
    display::Install(std::make_unique<display::X11Display>(server_->Name()));
  }
  void TearDown() override {
    // The display goes before the server: server_ is destroyed only with the fixture, after
    // TearDown.
    QVR_AVI::bmHolder.reset();
    display::Install(nullptr);
  }

  qvrtest::ProcessResult Grab(std::vector<std::string> args) {
    args.insert(args.begin(), QVR_GRAB);
    return qvrtest::Run(args, {server_->Env()});
  }
  // The file's pixels as FFmpeg decodes them, blue-green-red, top row first.
  std::string Decode(const std::string& path) {
    auto r = qvrtest::Run(
        {"ffmpeg", "-v", "warning", "-i", path, "-f", "rawvideo", "-pix_fmt", "bgr24", "-"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "") << "FFmpeg warns about " << path;
    return r.out;
  }

  // Checks that the file is as long as its header says and that its picture is the screen
  // rectangle `rect` of `expected`, black outside a screen of `screen`'s size. Returns how many
  // of its pixels differ from `plain`'s, when given.
  int CheckPicture(const std::string& path, TRect rect, const qvrtest::Dib& expected,
                   display::Size screen, const qvrtest::Dib* plain = nullptr) {
    std::ifstream file(path, std::ios::binary);
    // A BMP holds its total size in bytes 2 to 5, least significant first.
    std::uint8_t head[6] = {};
    file.read(reinterpret_cast<char*>(head), sizeof head);
    EXPECT_EQ(std::filesystem::file_size(path),
              std::uintmax_t(head[2] | head[3] << 8 | head[4] << 16 | head[5] << 24))
        << "the file is as long as its header says";
    std::string decoded = Decode(path);
    const int width = rect.Right - rect.Left, height = rect.Bottom - rect.Top;
    EXPECT_EQ(decoded.size(), std::size_t(width) * height * 3);
    // The expectation above does not stop the function, and a decoded picture of another size
    // would be indexed wrongly below.
    if (decoded.size() != std::size_t(width) * height * 3)
      return 0;
    int differing = 0;
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        // With a rect from -5,-6 the picture's pixel 0,0 is screen -5,-6 and must be black, while
        // its pixel 5,6 is the screen's 0,0.
        int sx = rect.Left + x, sy = rect.Top + y;
        bool onScreen = sx >= 0 && sx < screen.width && sy >= 0 && sy < screen.height;
        RGBQUAD want = onScreen ? expected.At(sx, sy) : RGBQUAD{};
        const char* p = decoded.data() + (std::size_t(y) * width + x) * 3;
        RGBQUAD got{BYTE(p[0]), BYTE(p[1]), BYTE(p[2]), 0};
        if (!(got == want)) {
          ADD_FAILURE() << "pixel " << x << "," << y << " of " << path;
          return differing;
        }
        // Here the file's pixel equals `want`, so this counts pixels of the file that differ from
        // the plain screen, which are those the cursor changed.
        differing += plain && onScreen && !(plain->At(sx, sy) == want);
      }
    return differing;
  }

  std::unique_ptr<qvrtest::Xvfb> server_;
  qvrtest::TempDir dir_;
};

TEST_F(GrabTool, FfmpegReadsTheSamePixelsInEveryColourMode) {
  // One capture serves all the modes, because the test changes nothing on the server while it
  // runs; Dib turns it into the colours of the mode at hand.
  auto screen = QVR_sCap::CaptureScreen();
  for (int colors : {0, 256, 16, 2}) {
    SCOPED_TRACE(colors);
    std::string path = dir_ / ("screen" + std::to_string(colors) + ".bmp");
    auto r = Grab({"--colors", std::to_string(colors), path});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::string decoded = Decode(path);
    ASSERT_EQ(decoded.size(), std::size_t(kWidth) * kHeight * 3);
    qvrtest::Dib expected(*screen, colors);
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) {
        RGBQUAD c = expected.At(x, y);
        const char* p = decoded.data() + (std::size_t(y) * kWidth + x) * 3;
        ASSERT_EQ(RGBQUAD({BYTE(p[0]), BYTE(p[1]), BYTE(p[2]), 0}), c) << x << "," << y;
      }
  }
}

TEST_F(GrabTool, RectangleWindowAndCursor) {
  // The client has to outlive the grabs: the server destroys a client's windows when it
  // disconnects.
  qvrtest::XClient client(server_->Name());
  std::uint32_t window = client.MakeWindow(20, 10, 50, 30, 2);
  struct Case {
    std::vector<std::string> args;
    // The window's grab includes its border: 50 + 2 * 2 = 54 wide and 30 + 2 * 2 = 34 high.
    std::size_t width, height;
  } cases[] = {
      {{"--rect", "10,20,33,17"}, 33, 17},
      {{"--window", std::to_string(window)}, 54, 34},
      {{"--cursor", "--rect", "0,0,40,40"}, 40, 40},
      {{"--cursor"}, kWidth, kHeight},
  };
  for (auto& c : cases) {
    std::string path = dir_ / "part.bmp";
    c.args.push_back(path);
    auto r = Grab(c.args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(Decode(path).size(), c.width * c.height * 3) << c.args[0];
  }
}

// The cursor in a grab of a part of the screen is the cursor of the recorder's whole-screen grab,
// cut to the part; what lies outside the screen is black.
TEST_F(GrabTool, CursorInAPartIsTheRecordersCursorCutToIt) {
  qvrtest::XClient client(server_->Name());
  std::uint32_t window = client.MakeWindow(20, 10, 50, 30, 2);
  QVR_AVI::bmHolder = std::make_unique<vcl::TBitmap>();
  QVR_AVI::bmHolder->SetSize(kWidth, kHeight);
  // Taken after the window is made and without the cursor, so that only the cursor separates it
  // from the expected pictures.
  auto plain = QVR_sCap::CaptureScreen();
  // `rect` holds edges where --rect takes a size: 140,85,40,30 ends at 180,115, beyond the 160 by
  // 100 screen.
  struct Case {
    TPoint pointer;
    std::vector<std::string> args;
    TRect rect;
  } cases[] = {
      {{30, 25}, {"--rect", "25,20,40,30"}, {25, 20, 65, 50}},
      {{kWidth - 4, kHeight - 3}, {"--rect", "140,85,40,30"}, {140, 85, 180, 115}},
      {{2, 1}, {"--rect", "-5,-6,30,20"}, {-5, -6, 25, 14}},
      {{40, 20}, {"--window", std::to_string(window)}, {20, 10, 74, 44}},
      {{kWidth / 2, kHeight / 2}, {}, {0, 0, kWidth, kHeight}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "pointer " << c.pointer.X << "," << c.pointer.Y);
    auto moved = qvrtest::Run(
        {"xdotool", "mousemove", std::to_string(c.pointer.X), std::to_string(c.pointer.Y)},
        {server_->Env()});
    ASSERT_EQ(moved.exitCode, 0) << moved.err;
    qvrtest::Dib expected(*QVR_sCap::CaptureScreenWithMouse(), 0);
    qvrtest::Dib screen(*plain, 0);
    std::string path = dir_ / "cursor.bmp";
    c.args.insert(c.args.begin(), "--cursor");
    c.args.push_back(path);
    auto r = Grab(c.args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // A count above 0 is needed as well: a cursor missing from both the tool's file and `expected`
    // would otherwise pass.
    EXPECT_GT(CheckPicture(path, c.rect, expected, {kWidth, kHeight}, &screen), 0)
        << "the cursor shows";
  }
}

// A screen taller than one band of rows: 64 pixels wide, rows of 256 bytes, so about 4096 rows
// a band; the cursor sits across the boundary of the two lower bands, and a rectangle runs from
// above the screen to below it.
class TallGrabTool : public GrabTool {
protected:
  static constexpr int kTallWidth = 64;
  static constexpr int kTallHeight = 9000;
  void SetUp() override { Start(kTallWidth, kTallHeight); }
};

TEST_F(TallGrabTool, BandsJoinIntoOnePicture) {
  // 9000 - 4096 = 4904, the row at which a bottom band of 4096 rows starts.
  const TPoint pointer{30, kTallHeight - 4096};
  auto moved =
      qvrtest::Run({"xdotool", "mousemove", std::to_string(pointer.X), std::to_string(pointer.Y)},
                   {server_->Env()});
  ASSERT_EQ(moved.exitCode, 0) << moved.err;
  QVR_AVI::bmHolder = std::make_unique<vcl::TBitmap>();
  QVR_AVI::bmHolder->SetSize(kTallWidth, kTallHeight);
  auto withCursor = QVR_sCap::CaptureScreenWithMouse();
  // The last case covers 50 rows above and 50 below the screen and 3 columns to its left: -50 +
  // 9100 = 9050 and -3 + 50 = 47.
  struct Case {
    std::vector<std::string> args;
    TRect rect;
    int colors;
  } cases[] = {
      {{"--cursor"}, {0, 0, kTallWidth, kTallHeight}, 0},
      {{"--cursor", "--colors", "16"}, {0, 0, kTallWidth, kTallHeight}, 16},
      {{"--cursor", "--rect", "-3,-50,50,9100"}, {-3, -50, 47, 9050}, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    qvrtest::Dib expected(*withCursor, c.colors);
    std::string path = dir_ / "tall.bmp";
    c.args.push_back(path);
    auto r = Grab(c.args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    CheckPicture(path, c.rect, expected, {kTallWidth, kTallHeight});
  }
}

// The library's warnings reach the user through the tool, under the tool's name, once.
TEST(GrabToolWarnings, ComeOnceUnderTheToolsName) {
  qvrtest::Xvfb server(64, 48, 24, {"-extension", "MIT-SHM"});
  qvrtest::TempDir dir;
  auto r = qvrtest::Run({QVR_GRAB, dir / "a.bmp"}, {server.Env()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The comparison is exact, so a second copy of the warning or any other text fails it.
  EXPECT_EQ(r.err, "qvr-grab: X display \"" + server.Name() +
                       "\" has no MIT-SHM; grabbing through GetImage (slower)\n");
}

TEST_F(GrabTool, ErrorsExitNonZeroWithAMessage) {
  // Status 2 is for a command line that cannot be understood, 1 for one that is well-formed but
  // cannot be carried out: `1,2,3` as a rectangle gives 2, the empty `0,0,0,10` gives 1.
  struct Case {
    std::vector<std::string> args;
    std::string env;
    int exitCode;
    std::string message;
  } cases[] = {
      {{}, "", 2, "no output file"},
      {{"--colors", "5", "x.bmp"}, "", 2, "--colors takes"},
      {{"--rect", "1,2,3", "x.bmp"}, "", 2, "--rect takes"},
      {{"--window", "zz", "x.bmp"}, "", 2, "bad window id"},
      {{"--bogus", "x.bmp"}, "", 2, "unknown option"},
      {{"--colors"}, "", 2, "--colors needs a value"},
      {{"--colors", "0xzz", "x.bmp"}, "", 2, "bad --colors value: 'zz'"},
      {{"a.bmp", "b.bmp"}, "", 2, "more than one output file given"},
      {{dir_ / "x.bmp"}, "DISPLAY=", 1, "DISPLAY is not set"},
      {{dir_ / "x.bmp"}, "DISPLAY=:9999", 1, "cannot open X display"},
      {{"/nonexistent/dir/x.bmp"}, "", 1, "cannot create /nonexistent/dir/x.bmp"},
      {{"--rect", "0,0,0,10", dir_ / "x.bmp"}, "", 1, "empty"},
      {{"--window", "0x7ffffff", dir_ / "x.bmp"}, "", 1, "window"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), QVR_GRAB);
    std::vector<std::string> env{server_->Env()};
    // The case's DISPLAY follows the server's in the list; the messages expected for it depend on
    // the later entry winning.
    if (!c.env.empty())
      env.push_back(c.env);
    EXPECT_TRUE(qvrtest::ExitedSaying(qvrtest::Run(args, env), c.exitCode, c.message));
  }
  EXPECT_EQ(qvrtest::Run({QVR_GRAB, "--help"}).exitCode, 0);
}

} // namespace
