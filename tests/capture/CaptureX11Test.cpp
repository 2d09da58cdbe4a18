#include "Expect.h"
#include "Process.h"
#include "QVR_AVI.h"
#include "QVR_DIB.h"
#include "QVR_sCap.h"
#include "Wait.h"
#include "XClient.h"
#include "Xvfb.h"
#include "display/X11Display.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 200;

struct Masks {
  std::uint32_t red, green, blue;
};

// Channel positions for the root's pixel values at each depth; a depth not listed gets the 24-bit
// layout.
Masks MasksOf(int depth) {
  switch (depth) {
  case 15:
    return {0x7C00, 0x03E0, 0x001F};
  case 16:
    return {0xF800, 0x07E0, 0x001F};
  case 30:
    return {0x3FF00000, 0x000FFC00, 0x000003FF};
  default:
    return {0xFF0000, 0x00FF00, 0x0000FF};
  }
}

// A channel widened to 8 bits: the top bits repeated below themselves.
BYTE Widen(std::uint32_t pixel, std::uint32_t mask) {
  // The mask must be one unbroken, nonempty run of bits, since its lowest set bit gives the shift
  // and its bit count the channel's width.
  int shift = std::countr_zero(mask);
  int bits = std::popcount(mask);
  std::uint32_t v = (pixel & mask) >> shift;
  // Wider channels lose their low bits: 10 bits are shifted down by 2.
  if (bits >= 8)
    return BYTE(v >> (bits - 8));
  // Five bits holding 22 become 22 << 3 = 176, and the top three bits, 22 >> 2 = 5, fill the gap:
  // 181. Full scale 31 becomes 255, not 248. This needs at least 4 bits, or the second shift would
  // be negative.
  return BYTE(v << (8 - bits) | v >> (2 * bits - 8));
}

// Depends only on the position and mask, so the same picture comes back on each run. The products
// wrap in unsigned arithmetic, which is well defined.
std::uint32_t Pattern(int x, int y, std::uint32_t mask) {
  std::uint32_t h = std::uint32_t(x) * 2654435761u ^ std::uint32_t(y) * 40503u * 65537u;
  // Folding high bits onto low ones matters for narrow masks such as 0xFF: the low byte of the
  // products alone would repeat every 256 columns.
  return (h ^ h >> 13) & mask;
}

class X11Capture : public testing::Test {
protected:
  // The server comes first, because the client and the display both connect to it by name. Extra
  // arguments go to Xvfb's command line.
  void Start(int depth, const std::vector<std::string>& extra = {}) {
    server_ = std::make_unique<qvrtest::Xvfb>(kWidth, kHeight, depth, extra);
    client_ = std::make_unique<qvrtest::XClient>(server_->Name());
    auto x11 = std::make_unique<display::X11Display>(server_->Name());
    // Kept for tests that ask the X11 display itself; it stays usable only while this display is
    // the installed one.
    x11_ = x11.get();
    display::Install(std::move(x11));
  }
  // Runs while the server is still up, since server_ is destroyed later with the fixture.
  // RectangleGrabStartsAtItsCorner also calls it by hand, so it must bear being run twice.
  void TearDown() override {
    QVR_AVI::bmHolder.reset();
    display::Install(nullptr);
  }
  // Paints the whole root with the pattern and returns the pixel values.
  std::vector<std::uint32_t> PaintPattern(std::uint32_t mask) {
    std::vector<std::uint32_t> pixels(std::size_t(kWidth) * kHeight);
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x)
        pixels[std::size_t(y) * kWidth + x] = Pattern(x, y, mask);
    client_->PutPixels(0, 0, kWidth, kHeight, pixels);
    return pixels;
  }
  void PaintUniform(std::uint32_t pixel) {
    client_->PutPixels(0, 0, kWidth, kHeight,
                       std::vector<std::uint32_t>(std::size_t(kWidth) * kHeight, pixel));
  }

  // Declared before client_ so that it is destroyed after it: the client's connection closes while
  // its server still exists.
  std::unique_ptr<qvrtest::Xvfb> server_;
  std::unique_ptr<qvrtest::XClient> client_;
  display::X11Display* x11_ = nullptr;
};

class TrueColorGrab : public X11Capture, public testing::WithParamInterface<int> {};

TEST_P(TrueColorGrab, DibHoldsThePaintedPixels) {
  const int depth = GetParam();
  Start(depth);
  Masks m = MasksOf(depth);
  // The mask covers just the colour bits, so no painted value has bits outside the channels.
  auto painted = PaintPattern(m.red | m.green | m.blue);
  auto grab = QVR_sCap::CaptureScreen();
  ASSERT_EQ(grab->Width(), kWidth);
  ASSERT_EQ(grab->Height(), kHeight);
  qvrtest::Dib dib(*grab, 0);
  ASSERT_EQ(dib.header.biBitCount, 24);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      std::uint32_t p = painted[std::size_t(y) * kWidth + x];
      // Fields go in RGBQUAD's order, blue first. Each depth is delivered as 24 bits, so 15 and
      // 16-bit channels are widened and 30-bit ones cut to 8 bits.
      RGBQUAD expected{Widen(p, m.blue), Widen(p, m.green), Widen(p, m.red), 0};
      ASSERT_EQ(dib.At(x, y), expected) << "at " << x << "," << y;
    }
}

INSTANTIATE_TEST_SUITE_P(Depths, TrueColorGrab, testing::Values(15, 16, 24, 30));

TEST_F(X11Capture, EightBitGrabKeepsIndicesWithTheColormapAsPalette) {
  Start(8);
  // Puts known colours in the colormap, so that the palette comparison covers entries set by a
  // client. The painted indices run over the full byte, whether a colour was allocated for them or
  // not.
  client_->AllocColor(255, 0, 0);
  client_->AllocColor(10, 200, 30);
  auto painted = PaintPattern(0xFF);
  auto grab = QVR_sCap::CaptureScreen();
  qvrtest::Dib dib(*grab, 256);
  ASSERT_EQ(dib.header.biBitCount, 8);
  EXPECT_EQ(dib.table, client_->QueryPalette());
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x)
      ASSERT_EQ(dib.Raw(x, y), painted[std::size_t(y) * kWidth + x]) << x << "," << y;
}

TEST_F(X11Capture, RectangleGrabStartsAtItsCorner) {
  // Runs the same checks with and without shared memory, as both ways of fetching the image must
  // give the same pixels. The second server is started with the extension switched off.
  for (bool sharedMemory : {true, false}) {
    SCOPED_TRACE(sharedMemory ? "MIT-SHM" : "GetImage");
    Start(24, sharedMemory ? std::vector<std::string>{}
                           : std::vector<std::string>{"-extension", "MIT-SHM"});
    EXPECT_EQ(x11_->HasSharedMemory(), sharedMemory);
    auto painted = PaintPattern(0xFFFFFF);
    // Right and bottom are exclusive: 110 - 10 gives 100 columns and 70 - 20 gives 50 rows.
    auto grab = QVR_sCap::CaptureScreenRect({10, 20, 110, 70});
    ASSERT_EQ(grab->Width(), 100);
    ASSERT_EQ(grab->Height(), 50);
    qvrtest::Dib dib(*grab, 0);
    for (int y = 0; y < 50; ++y)
      for (int x = 0; x < 100; ++x) {
        std::uint32_t p = painted[std::size_t(y + 20) * kWidth + x + 10];
        // At depth 24 the raw DIB value equals the painted pixel, so no widening is needed.
        ASSERT_EQ(dib.Raw(x, y), p) << x << "," << y;
      }
    // Partly off the screen: the part outside stays black.
    auto edge = QVR_sCap::CaptureScreenRect({kWidth - 4, -2, kWidth + 4, 6});
    // The rectangle is 8 x 8 and starts at (316, -2). Only its columns 0 to 3 and rows 2 to 7 lie
    // on the screen, so its pixel (0, 2) is the screen's (316, 0).
    qvrtest::Dib edgeDib(*edge, 0);
    EXPECT_EQ(edgeDib.Raw(0, 2), painted[std::size_t(0) * kWidth + kWidth - 4]);
    // Column 5 is screen column 321, past the right edge; the next check reads row 0, which is
    // screen row -2.
    EXPECT_EQ(edgeDib.Raw(5, 3), 0u);
    EXPECT_EQ(edgeDib.Raw(1, 0), 0u);
    // Releases the display before the next round starts another server.
    TearDown();
  }
}

TEST_F(X11Capture, EmptyRectangleGivesAnEmptyBitmap) {
  Start(24);
  auto grab = QVR_sCap::CaptureScreenRect({10, 20, 10, 70});
  EXPECT_EQ(grab->Width(), 0);
  EXPECT_EQ(grab->Height(), 50);
  // Both differences are negative, -5 and -10, and each is raised to 0 separately; above, the
  // empty width left the height at 50.
  auto inverted = QVR_sCap::CaptureScreenRect({10, 20, 5, 10});
  EXPECT_EQ(inverted->Width(), 0);
  EXPECT_EQ(inverted->Height(), 0);
}

TEST_F(X11Capture, WindowGrabIncludesTheFrame) {
  Start(24);
  PaintUniform(0x202020);
  // A 4-pixel border on each side makes the 100 x 60 window 108 x 68 on the screen.
  std::uint32_t frame = client_->MakeWindow(30, 40, 100, 60, 4);
  std::uint32_t child = client_->MakeWindow(5, 5, 20, 20, 0, frame);
  // Asking for the child must give the same size as the frame, so the grab has to climb from the
  // child to its top-level window.
  for (std::uint32_t window : {frame, child}) {
    auto grab = QVR_sCap::CaptureWindowImage(window);
    EXPECT_EQ(grab->Width(), 108);
    EXPECT_EQ(grab->Height(), 68);
    qvrtest::Dib dib(*grab, 0);
    EXPECT_EQ(dib.Raw(0, 0), 0u) << "the border is black";
  }
  try {
    QVR_sCap::CaptureWindowImage(0x7FFFFFF);
    ADD_FAILURE() << "no exception for a window that does not exist";
  } catch (const display::Error& e) {
    EXPECT_NE(std::string(e.what()).find("QueryTree of window 0x7ffffff failed"), std::string::npos)
        << e.what();
  }
}

// Pixels where the two grabs differ.
std::vector<TPoint> Differences(const qvrtest::Dib& a, const qvrtest::Dib& b) {
  std::vector<TPoint> out;
  // Takes its size from the first DIB, so the second must be at least as large. A negative height
  // would end the loop at once and report no differences.
  for (int y = 0; y < a.header.biHeight; ++y)
    for (int x = 0; x < a.header.biWidth; ++x)
      if (a.Raw(x, y) != b.Raw(x, y))
        out.push_back({x, y});
  return out;
}

TEST_F(X11Capture, CursorLandsWithItsHotSpotOnThePointer) {
  Start(24);
  PaintUniform(0x808080);
  auto cursor = display::Current().Cursor();
  ASSERT_TRUE(cursor) << "Xvfb shows a cursor";
  QVR_AVI::bmHolder = std::make_unique<vcl::TBitmap>();
  QVR_AVI::bmHolder->Assign(*QVR_sCap::CaptureScreen());

  struct Case {
    TPoint pointer;
  } cases[] = {{{100, 80}}, {{kWidth - 3, kHeight - 2}}, {{1, 0}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "pointer " << c.pointer.X << "," << c.pointer.Y);
    auto moved = qvrtest::Run(
        {"xdotool", "mousemove", std::to_string(c.pointer.X), std::to_string(c.pointer.Y)},
        {server_->Env()});
    ASSERT_EQ(moved.exitCode, 0) << moved.err;
    ASSERT_EQ(display::Current().PointerPosition(), c.pointer);
    auto plain = QVR_sCap::CaptureScreen();
    vcl::TBitmap* withCursor = QVR_sCap::CaptureScreenWithMouse(QVR_AVI::bmHolder.get());
    ASSERT_EQ(withCursor, QVR_AVI::bmHolder.get());
    auto diff = Differences(qvrtest::Dib(*plain, 0), qvrtest::Dib(*withCursor, 0));
    ASSERT_FALSE(diff.empty()) << "the cursor shows";
    TRect expected{c.pointer.X - cursor->hotSpot.X, c.pointer.Y - cursor->hotSpot.Y,
                   c.pointer.X - cursor->hotSpot.X + cursor->width,
                   c.pointer.Y - cursor->hotSpot.Y + cursor->height};
    for (TPoint p : diff) {
      EXPECT_GE(p.X, expected.Left);
      EXPECT_LT(p.X, expected.Right);
      EXPECT_GE(p.Y, expected.Top);
      EXPECT_LT(p.Y, expected.Bottom);
    }
  }
}

// A frame converted band by band while the server copies is the grab with the cursor painted in,
// converted whole: with the cursor across a band boundary (the screen's 200 rows come in bands of
// 50), at the top edge, at the bottom edge, and with no cursor asked for.
TEST_F(X11Capture, FrameDibConvertedInBandsIsTheWholeGrabConverted) {
  Start(24);
  PaintPattern(0xFFFFFF);
  QVR_AVI::bmHolder = QVR_sCap::CaptureScreen();
  vcl::TBitmap& holder = *QVR_AVI::bmHolder;
  for (TPoint pointer : {TPoint{100, 50}, TPoint{7, 1}, TPoint{kWidth - 3, kHeight - 2}}) {
    auto moved =
        qvrtest::Run({"xdotool", "mousemove", std::to_string(pointer.X), std::to_string(pointer.Y)},
                     {server_->Env()});
    ASSERT_EQ(moved.exitCode, 0) << moved.err;
    for (bool withCursor : {true, false})
      for (std::int32_t colors : {0, 256, 2}) {
        SCOPED_TRACE(testing::Message()
                     << "pointer " << pointer.X << "," << pointer.Y
                     << (withCursor ? " with" : " without") << " cursor, colours " << colors);
        std::int32_t infoSize = 0;
        DWORD imageSize = 0;
        QVR_DIB::InternalGetDIBSizes(holder.Handle(), infoSize, imageSize, colors);
        std::vector<std::uint8_t> info(static_cast<std::size_t>(infoSize));
        std::vector<std::uint8_t> bits(imageSize);
        QVR_sCap::CaptureScreenDIB(holder, withCursor, info.data(), bits.data(), colors);
        if (withCursor)
          QVR_sCap::CaptureScreenWithMouse(QVR_AVI::bmHolder.get());
        else
          display::Current().Grab({0, 0}, holder.Surface());
        qvrtest::Dib whole(holder, colors);
        EXPECT_EQ(std::memcmp(info.data(), &whole.header, sizeof whole.header), 0);
        EXPECT_TRUE(bits == whole.bits);
      }
  }
}

// Another client filling the screen black and white in turn, as fast as the server takes it: each
// frame shows the screen at one moment, all of one colour, never the top of one fill over the
// bottom of the one before.
TEST_F(X11Capture, AFrameIsOneMomentOfTheScreen) {
  qvrtest::Xvfb server(1280, 720, 24);
  display::Install(std::make_unique<display::X11Display>(server.Name()));
  QVR_AVI::bmHolder = QVR_sCap::CaptureScreen();
  vcl::TBitmap& holder = *QVR_AVI::bmHolder;
  std::int32_t infoSize = 0;
  DWORD imageSize = 0;
  QVR_DIB::InternalGetDIBSizes(holder.Handle(), infoSize, imageSize, 0);
  std::vector<std::uint8_t> info(static_cast<std::size_t>(infoSize));
  std::vector<std::uint8_t> bits(imageSize);
  qvrtest::Flicker flicker(server.Name());
  int mixed = 0;
  for (int frame = 0; frame < 200; ++frame) {
    QVR_sCap::CaptureScreenDIB(holder, false, info.data(), bits.data(), 0);
    if (std::count(bits.begin(), bits.end(), bits.front()) != std::ptrdiff_t(bits.size()))
      ++mixed;
  }
  EXPECT_EQ(mixed, 0) << "frames of 200 that show two fills";
}

// Grabs started one after another land in their own bitmaps by the time each is waited for, and
// one forgotten unwaited leaves the connection answering the next.
TEST_F(X11Capture, StartedGrabsLandWhenWaitedFor) {
  Start(24);
  const std::vector<std::uint32_t> painted = PaintPattern(0xFFFFFF);
  constexpr int kRows = 10;
  std::vector<vcl::TBitmap> bands(2);
  for (vcl::TBitmap& band : bands)
    band.SetSize(kWidth, kRows);
  auto expect = [&](const vcl::TBitmap& band, int top) {
    for (int y = 0; y < kRows; ++y)
      for (int x = 0; x < kWidth; ++x) {
        std::uint32_t got = 0;
        std::memcpy(&got, band.ScanLine(y) + 4 * x, sizeof got);
        ASSERT_EQ(got & 0xFFFFFF, painted[std::size_t(top + y) * kWidth + x])
            << "pixel " << x << "," << top + y;
      }
  };
  auto first = x11_->StartGrab({0, 0}, bands[0].Surface());
  auto second = x11_->StartGrab({0, kRows}, bands[1].Surface());
  first->Wait();
  expect(bands[0], 0);
  second->Wait();
  expect(bands[1], kRows);
  x11_->StartGrab({0, 2 * kRows}, bands[0].Surface()).reset();
  x11_->Grab({0, 3 * kRows}, bands[1].Surface());
  expect(bands[1], 3 * kRows);
}

// While the screen is held another client waits, its drawing not done, and once the hold goes,
// also by an exception, the server answers it again.
TEST_F(X11Capture, AHeldScreenServesNoOtherClientUntilLetGo) {
  Start(24);
  PaintUniform(0x000000);
  qvrtest::XClient other(server_->Name());
  vcl::TBitmap pixel;
  pixel.SetSize(1, 1);
  auto colour = [&] {
    x11_->Grab({0, 0}, pixel.Surface());
    std::uint32_t value = 0;
    std::memcpy(&value, pixel.ScanLine(0), sizeof value);
    return value & 0xFFFFFF;
  };
  for (const bool throws : {false, true}) {
    SCOPED_TRACE(throws ? "let go by an exception" : "let go");
    const std::uint32_t before = colour();
    const std::uint32_t fill = before ^ 0xFFFFFF;
    std::atomic<bool> answered = false;
    std::thread asker;
    try {
      const auto hold = x11_->HoldStill();
      ASSERT_NE(hold, nullptr);
      colour(); // answered, so the server holds still from here on
      asker = std::thread([&] {
        other.FillRoot(fill);
        other.Sync();
        answered = true;
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      EXPECT_FALSE(answered);
      EXPECT_EQ(colour(), before) << "another client drew on the held screen";
      if (throws)
        throw std::runtime_error("a failure while the screen is held");
    } catch (const std::runtime_error&) {
    }
    const bool letGo =
        qvrtest::Eventually([&] { return answered.load(); }, std::chrono::seconds(10));
    if (!letGo)
      server_.reset(); // so that the asker's wait ends
    asker.join();
    ASSERT_TRUE(letGo);
    EXPECT_EQ(colour(), fill);
  }
}

// The cursor image is kept between grabs; a new cursor shape must still show in the next grab.
TEST_F(X11Capture, CursorGrabFollowsACursorChange) {
  Start(24);
  PaintUniform(0x808080);
  QVR_AVI::bmHolder = std::make_unique<vcl::TBitmap>();
  QVR_AVI::bmHolder->Assign(*QVR_sCap::CaptureScreen());
  auto moved = qvrtest::Run({"xdotool", "mousemove", "100", "80"}, {server_->Env()});
  ASSERT_EQ(moved.exitCode, 0) << moved.err;
  QVR_sCap::CaptureScreenWithMouse(
      QVR_AVI::bmHolder.get()); // the cursor before the first change is kept
  std::vector<std::uint32_t> seen;
  for (int glyph : {34, 152, 34, 68}) { // crosshair, I-beam, crosshair, arrow
    SCOPED_TRACE(glyph);
    client_->SetRootCursor(glyph);
    qvrtest::Dib grab(*QVR_sCap::CaptureScreenWithMouse(QVR_AVI::bmHolder.get()), 0);
    // What a connection that has seen no cursor before grabs now.
    display::Install(std::make_unique<display::X11Display>(server_->Name()));
    qvrtest::Dib fresh(*QVR_sCap::CaptureScreenWithMouse(QVR_AVI::bmHolder.get()), 0);
    EXPECT_EQ(grab.bits, fresh.bits);
    std::uint32_t sum = 0;
    for (std::size_t k = 0; k < grab.bits.size(); ++k)
      sum = sum * 31 + grab.bits[k];
    seen.push_back(sum);
  }
  EXPECT_NE(seen[0], seen[1]);
  EXPECT_EQ(seen[0], seen[2]);
  EXPECT_NE(seen[2], seen[3]);
}

// Descriptors open in this process.
std::size_t OpenDescriptors() {
  // Reading the directory opens a descriptor of its own, which may be counted too, so only the
  // difference between two calls means something.
  return std::size_t(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                   std::filesystem::directory_iterator()));
}

// A display whose socket takes each connection and closes it at once, as a server that refuses
// a client does: the connection is made, then fails.
class RefusingDisplay {
public:
  RefusingDisplay() {
    // X clients look for local display N at the socket X<N> in this directory, which may not exist
    // if no server has run.
    std::filesystem::create_directories("/tmp/.X11-unix");
    // Starting from the process id keeps test processes running side by side apart: id 12345
    // starts at 4345. Numbers whose socket file exists are skipped.
    for (number_ = 4000 + getpid() % 1000;; ++number_) {
      path_ = "/tmp/.X11-unix/X" + std::to_string(number_);
      if (!std::filesystem::exists(path_))
        break;
    }
    socket_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
    if (bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(socket_, 8) != 0)
      throw std::runtime_error("cannot listen on " + path_);
    // Each client's setup request is read before the socket closes: a client writing to a
    // closed socket would get SIGPIPE.
    closer_ = std::thread([this] {
      // Ends when accept fails, which the destructor brings about by shutting the socket down.
      for (int c; (c = accept(socket_, nullptr, nullptr)) >= 0;) {
        char request[1024];
        static_cast<void>(recv(c, request, sizeof request, 0));
        close(c);
      }
    });
  }
  // Shutdown wakes the thread from accept, and the join comes before close so that the thread
  // never uses a descriptor number already given up. Closing leaves the socket file behind, so it
  // is removed separately.
  ~RefusingDisplay() {
    shutdown(socket_, SHUT_RDWR);
    closer_.join();
    close(socket_);
    std::filesystem::remove(path_);
  }
  // The thread holds a pointer to this object, so it must stay where it is; deleting the copies
  // rules out moves as well.
  RefusingDisplay(const RefusingDisplay&) = delete;
  RefusingDisplay& operator=(const RefusingDisplay&) = delete;

  std::string Name() const { return ":" + std::to_string(number_); }

private:
  int number_ = 0;
  std::string path_;
  int socket_ = -1;
  std::thread closer_;
};

// A display that cannot be opened, for grabs or for hot keys, is a clear error, and each failed
// open closes what it opened (its memory is LeakSanitizer's to check).
TEST(X11Display, FailedOpensSayWhyAndLeaveNothingOpen) {
  RefusingDisplay server;
  const struct {
    std::string name;
    bool hotKeys;
    std::string message;
  } cases[] = {
      {":9999", false, "cannot open X display \":9999\" (xcb connection error"},
      {":9999", true, "cannot open X display \":9999\" for hot keys (xcb connection error"},
      {server.Name(), false, "cannot open X display \"" + server.Name() + "\" (xcb connection"},
      {server.Name(), true,
       "cannot open X display \"" + server.Name() + "\" for hot keys (xcb connection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + (c.hotKeys ? " for hot keys" : ""));
    // Counted after the refusing server is set up, so its own listening socket is in both counts.
    const std::size_t before = OpenDescriptors();
    // Twenty rounds make a descriptor lost on each failure show clearly in the count.
    for (int k = 0; k < 20; ++k) {
      // Built outside the try block, so the constructor must not throw; the connection is made by
      // the first call that needs it. The object is destroyed before the descriptors are counted
      // again.
      display::X11Display x11(c.name);
      try {
        if (c.hotKeys)
          x11.GrabHotKey(0, 'A', [] {});
        else
          x11.ScreenSize();
        FAIL() << "no exception";
      } catch (const display::Error& e) {
        EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      }
    }
    EXPECT_EQ(OpenDescriptors(), before);
  }
}

} // namespace
