#include "../capture/Expect.h"
#include "Process.h"
#include "QVR_AVI.h"
#include "QVR_sCap.h"
#include "ToolRun.h"
#include "XClient.h"
#include "Xvfb.h"
#include "display/Display.h"

#include <algorithm>
#include <cmath>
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
    ASSERT_TRUE(qvrtest::HasProgram("ffmpeg")) << "ffmpeg is needed to read the files back";
    server_ = std::make_unique<qvrtest::Xvfb>(width, height, 24);
    qvrtest::XClient client(server_->Name());
    std::vector<std::uint32_t> pixels(std::size_t(width) * height);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x)
        pixels[std::size_t(y) * width + x] = std::uint32_t(x * 1601 + y * 40503) & 0xFFFFFF;
    client.PutPixels(0, 0, width, height, pixels);
    display::Install(display::OpenX11Display(server_->Name()));
  }
  void TearDown() override {
    QVR_AVI::bmHolder.reset();
    display::Install(nullptr);
  }

  qvrtest::ProcessResult Grab(std::vector<std::string> args) {
    args.insert(args.begin(), QVR_GRAB);
    return qvrtest::Run(args, {server_->Env()});
  }
  // The file's pixels as FFmpeg decodes them, blue-green-red, top row first.
  // FFmpeg's conversion from a JPEG's full-range YUV warns of a "deprecated pixel format"
  // whatever the file: its decoding is checked for errors only.
  std::string Decode(const std::string& path) {
    const bool jpeg = path.ends_with(".jpg");
    auto r = qvrtest::Run({"ffmpeg", "-v", jpeg ? "error" : "warning", "-i", path, "-f", "rawvideo",
                           "-pix_fmt", "bgr24", "-"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "") << "FFmpeg warns about " << path;
    return r.out;
  }

  // Checks that the file (a BMP) is as long as its header says and that its picture is the screen
  // rectangle `rect` of `expected`, black outside a screen of `screen`'s size. Returns how many
  // of its pixels differ from `plain`'s, when given.
  int CheckPicture(const std::string& path, TRect rect, const qvrtest::Dib& expected,
                   display::Size screen, const qvrtest::Dib* plain = nullptr) {
    if (path.ends_with(".bmp")) {
      std::ifstream file(path, std::ios::binary);
      std::uint8_t head[6] = {};
      file.read(reinterpret_cast<char*>(head), sizeof head);
      EXPECT_EQ(std::filesystem::file_size(path),
                std::uintmax_t(head[2] | head[3] << 8 | head[4] << 16 | head[5] << 24))
          << "the file is as long as its header says";
    }
    std::string decoded = Decode(path);
    const int width = rect.Right - rect.Left, height = rect.Bottom - rect.Top;
    EXPECT_EQ(decoded.size(), std::size_t(width) * height * 3);
    if (decoded.size() != std::size_t(width) * height * 3)
      return 0;
    int differing = 0;
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        int sx = rect.Left + x, sy = rect.Top + y;
        bool onScreen = sx >= 0 && sx < screen.width && sy >= 0 && sy < screen.height;
        RGBQUAD want = onScreen ? expected.At(sx, sy) : RGBQUAD{};
        const char* p = decoded.data() + (std::size_t(y) * width + x) * 3;
        RGBQUAD got{BYTE(p[0]), BYTE(p[1]), BYTE(p[2]), 0};
        if (!(got == want)) {
          ADD_FAILURE() << "pixel " << x << "," << y << " of " << path;
          return differing;
        }
        differing += plain && onScreen && !(plain->At(sx, sy) == want);
      }
    return differing;
  }

  static std::string ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), {}};
  }

  std::unique_ptr<qvrtest::Xvfb> server_;
  qvrtest::TempDir dir_;
};

// BMP and PNG alike, in every colour mode: the PNG of a palette mode has a palette of its bit
// count, and the PNG on standard output is the file's.
TEST_F(GrabTool, FfmpegReadsTheSamePixelsInEveryColourMode) {
  auto screen = QVR_sCap::CaptureScreen();
  for (const char* format : {"bmp", "png"})
    for (int colors : {0, 256, 16, 2}) {
      SCOPED_TRACE(testing::Message() << format << " in " << colors << " colours");
      std::string path = dir_ / ("screen" + std::to_string(colors) + "." + format);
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
      if (format == std::string("png")) {
        // IHDR's bit depth and colour type: 8-bit RGB, or a palette.
        const std::string file = ReadFile(path);
        ASSERT_GT(file.size(), 26u);
        EXPECT_EQ(int(file[24]), colors == 2 ? 1 : colors == 16 ? 4 : 8);
        EXPECT_EQ(int(file[25]), colors == 0 ? 2 : 3);
        auto piped = Grab({"--colors", std::to_string(colors), "-"});
        ASSERT_EQ(piped.exitCode, 0) << piped.err;
        EXPECT_EQ(piped.err, "");
        EXPECT_TRUE(piped.out == file) << "standard output holds the same PNG";
      }
    }
}

// A PNG holds the X server's own picture of the screen, as xwd takes it, exactly; a PNG taller
// than a band of rows is tested with the bands below.
TEST_F(GrabTool, PngIsTheXServersPicture) {
  qvrtest::XClient client(server_->Name());
  client.MakeWindow(20, 10, 50, 30, 2);
  auto xwd =
      qvrtest::Run({"xwd", "-root", "-silent", "-out", dir_ / "screen.xwd"}, {server_->Env()});
  ASSERT_EQ(xwd.exitCode, 0) << xwd.err;
  auto r = Grab({dir_ / "screen.png"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "");
  const std::string want = Decode(dir_ / "screen.xwd");
  EXPECT_EQ(want.size(), std::size_t(kWidth) * kHeight * 3);
  EXPECT_TRUE(Decode(dir_ / "screen.png") == want);
}

// PSNR in dB of `got` against `want`, bytes alike in size.
double Psnr(const std::string& got, const std::string& want) {
  double squares = 0;
  for (std::size_t k = 0; k < got.size(); ++k) {
    const double d = double(BYTE(got[k])) - double(BYTE(want[k]));
    squares += d * d;
  }
  return squares == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * double(got.size()) / squares);
}

// A JPEG is close to the screen, closer and larger as --quality rises; one of a palette mode
// is close to the BMP of that mode. The screen holds what screens show, shades and sharp-edged
// blocks, not the fixture's noise, which JPEG cannot code closely.
TEST_F(GrabTool, JpegIsCloseToTheScreen) {
  qvrtest::XClient client(server_->Name());
  std::vector<std::uint32_t> pixels(std::size_t(kWidth) * kHeight);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      const bool block = (x / 20 + y / 25) % 3 == 0;
      pixels[std::size_t(y) * kWidth + x] =
          block ? 0xF0E0D0 : std::uint32_t(x * 255 / kWidth) << 16 | (y * 255 / kHeight) << 8 | 90;
    }
  client.PutPixels(0, 0, kWidth, kHeight, pixels);
  struct Case {
    std::vector<std::string> args;
    double minimum, maximum;
  } cases[] = {
      {{}, 35, 99},
      {{"--quality", "100"}, 45, 99},
      {{"--quality", "5"}, 20, 35},
      {{"--colors", "16"}, 35, 99},
      {{"--colors", "2"}, 35, 99},
  };
  std::vector<std::uintmax_t> sizes;
  for (auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::string colors = c.args.size() == 2 && c.args[0] == "--colors" ? c.args[1] : "0";
    auto r = Grab({"--colors", colors, dir_ / "plain.bmp"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    c.args.push_back(dir_ / "shot.jpg");
    r = Grab(c.args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string got = Decode(dir_ / "shot.jpg");
    const std::string want = Decode(dir_ / "plain.bmp");
    ASSERT_EQ(got.size(), want.size());
    const double psnr = Psnr(got, want);
    EXPECT_GE(psnr, c.minimum);
    EXPECT_LE(psnr, c.maximum);
    sizes.push_back(std::filesystem::file_size(dir_ / "shot.jpg"));
  }
  EXPECT_LT(sizes[2], sizes[0]) << "quality 5 is smaller than the default";
  EXPECT_LT(sizes[0], sizes[1]) << "the default is smaller than quality 100";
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
  auto plain = QVR_sCap::CaptureScreen();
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
    qvrtest::Dib expected(*QVR_sCap::CaptureScreenWithMouse(QVR_AVI::bmHolder.get()), 0);
    qvrtest::Dib screen(*plain, 0);
    std::string path = dir_ / "cursor.bmp";
    c.args.insert(c.args.begin(), "--cursor");
    c.args.push_back(path);
    auto r = Grab(c.args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_GT(CheckPicture(path, c.rect, expected, {kWidth, kHeight}, &screen), 0)
        << "the cursor shows";
  }
}

// A screen taller than one band of rows: 64 pixels wide, rows of 256 bytes, so 1024 rows a band
// (qvr-grab's bands are 256 KiB) from the top, the last ending at the bottom over the one before;
// the cursor sits across the boundary of two bands, and a rectangle runs from above the screen to
// below it.
class TallGrabTool : public GrabTool {
protected:
  static constexpr int kTallWidth = 64;
  static constexpr int kTallHeight = 9000;
  void SetUp() override { Start(kTallWidth, kTallHeight); }
};

// Another client fills the screen black and white in turn as fast as the server takes it: each
// file is the screen at one moment, of one colour from its top band to its bottom one.
TEST_F(TallGrabTool, APictureIsOneMomentOfTheScreen) {
  qvrtest::Flicker flicker(server_->Name());
  int mixed = 0;
  for (int n = 0; n < 12; ++n) {
    const std::string path = dir_ / ("moment" + std::to_string(n) + ".bmp");
    auto r = Grab({path});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string pixels = Decode(path);
    ASSERT_FALSE(pixels.empty());
    mixed +=
        std::count(pixels.begin(), pixels.end(), pixels.front()) != std::ptrdiff_t(pixels.size());
  }
  EXPECT_EQ(mixed, 0) << "pictures of 12 that show two fills";
}

TEST_F(TallGrabTool, BandsJoinIntoOnePicture) {
  const TPoint pointer{30, 5 * 1024};
  auto moved =
      qvrtest::Run({"xdotool", "mousemove", std::to_string(pointer.X), std::to_string(pointer.Y)},
                   {server_->Env()});
  ASSERT_EQ(moved.exitCode, 0) << moved.err;
  QVR_AVI::bmHolder = std::make_unique<vcl::TBitmap>();
  QVR_AVI::bmHolder->SetSize(kTallWidth, kTallHeight);
  auto withCursor = QVR_sCap::CaptureScreenWithMouse(QVR_AVI::bmHolder.get());
  struct Case {
    std::vector<std::string> args;
    TRect rect;
    int colors;
  } cases[] = {
      {{"--cursor"}, {0, 0, kTallWidth, kTallHeight}, 0},
      {{"--cursor", "--colors", "16"}, {0, 0, kTallWidth, kTallHeight}, 16},
      {{"--cursor", "--rect", "-3,-50,50,9100"}, {-3, -50, 47, 9050}, 0},
  };
  // A BMP holds its rows from the bottom up, a PNG from the top down.
  for (const char* name : {"tall.bmp", "tall.png"})
    for (auto& c : cases) {
      SCOPED_TRACE(testing::Message() << name << " " << c.args.back());
      qvrtest::Dib expected(*withCursor, c.colors);
      std::vector<std::string> args = c.args;
      args.push_back(dir_ / name);
      auto r = Grab(args);
      ASSERT_EQ(r.exitCode, 0) << r.err;
      CheckPicture(args.back(), c.rect, expected, {kTallWidth, kTallHeight});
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
      {{"/nonexistent/dir/x.png"}, "", 1, "cannot create /nonexistent/dir/x.png"},
      {{"--level", "10", "x.png"}, "", 2, "--level takes a number from 0 to 9, not '10'"},
      {{"--quality", "0", "x.jpg"}, "", 2, "--quality takes a number from 1 to 100, not '0'"},
      {{"--rect", "0,0,0,10", dir_ / "x.bmp"}, "", 1, "empty"},
      {{"--window", "0x7ffffff", dir_ / "x.bmp"}, "", 1, "window"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), QVR_GRAB);
    std::vector<std::string> env{server_->Env()};
    if (!c.env.empty())
      env.push_back(c.env);
    EXPECT_TRUE(qvrtest::ExitedSaying(qvrtest::Run(args, env), c.exitCode, c.message));
  }
  EXPECT_EQ(qvrtest::Run({QVR_GRAB, "--help"}).exitCode, 0);
}

// A name of no format, or an option that its format does not take, is refused in one line
// before the grab. A write that fails (here cut short by a limit on the file's size, as a full
// disk cuts it) leaves no file behind, and the name keeps what it held.
TEST_F(GrabTool, RefusalsAndFailedWritesLeaveNoFile) {
  const std::string formats = "': name it .png, .jpg or .bmp, or - for PNG on standard output\n";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"x.tiff"}, "qvr-grab: cannot tell the format of 'x.tiff" + formats},
      {{"png"}, "qvr-grab: cannot tell the format of 'png" + formats},
      {{"x.png.part"}, "qvr-grab: cannot tell the format of 'x.png.part" + formats},
      {{"--level", "3", "x.JPG"}, "qvr-grab: --level is for PNG output, not for 'x.JPG'\n"},
      {{"--level", "3", "x.bmp"}, "qvr-grab: --level is for PNG output, not for 'x.bmp'\n"},
      {{"--quality", "80", "-"}, "qvr-grab: --quality is for JPEG output, not for '-'\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), QVR_GRAB);
    auto r = qvrtest::Run(args, {server_->Env()}, dir_.Path());
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err, c.message);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir_.Path()));

  for (const std::string name : {"old.png", "old.jpeg", "old.bmp"}) {
    SCOPED_TRACE(name);
    std::ofstream(dir_ / name) << "before";
    auto r = qvrtest::Run(
        {"bash", "-c", "ulimit -f 1; trap '' XFSZ; exec \"$0\" \"$1\"", QVR_GRAB, name},
        {server_->Env()}, dir_.Path());
    EXPECT_TRUE(qvrtest::ExitedSaying(r, 1, "qvr-grab: cannot write " + name + ": File too large"));
    EXPECT_EQ(ReadFile(dir_ / name), "before");
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.Path()))
      left.push_back(entry.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{name});
    std::filesystem::remove(dir_ / name);
  }
}

} // namespace
