/*
 * Checks screen, cursor, control and window grabs, along with warnings and the nearest-colour
 * table, against a display held in memory, so expected pixels can be computed exactly. A capture
 * test installs a display with Use, sets its pixels, cursor and pointer, and then grabs. Grabs
 * with the cursor work in the global QVR_AVI::bmHolder, which OpenHolder fills from the installed
 * display and so has to follow Use. Results are read back through qvrtest::Dib, and TearDown
 * clears both globals.
 */
#include "Expect.h"
#include "QVR_AVI.h"
#include "QVR_sCap.h"
#include "display/MemoryDisplay.h"
#include "display/Warnings.h"
#include "vcl/Controls.h"

#include <gtest/gtest.h>
#include <memory>
#include <random>

namespace {

constexpr RGBQUAD Rgb(BYTE r, BYTE g, BYTE b) {
  return RGBQUAD{b, g, r, 0};
}

class MemoryCapture : public testing::Test {
protected:
  display::MemoryDisplay& Use(int width, int height, int depth) {
    auto screen = std::make_unique<display::MemoryDisplay>(width, height, depth);
    screen_ = screen.get();
    display::Install(std::move(screen));
    return *screen_;
  }
  void OpenHolder() {
    QVR_AVI::bmHolder = std::make_unique<vcl::TBitmap>();
    QVR_AVI::bmHolder->Assign(*QVR_sCap::CaptureScreen());
  }
  void TearDown() override {
    QVR_AVI::bmHolder.reset();
    display::Install(nullptr);
  }
  display::MemoryDisplay* screen_ = nullptr;
};

// The colour reduction's table gives, for every cell, the entry NearestIndex picks for the
// cell's centre (ties included), except that a palette colour's own cell maps to that colour.
// Warnings go to the sink a program sets, each one; by default to standard error, once each.
TEST(DisplayWarnings, GoToTheProgramsSinkOrOnceToStandardError) {
  std::vector<std::string> seen;
  // The sink holds seen by reference, so it has to be removed again before seen is destroyed.
  display::SetWarningSink([&](const std::string& warning) { seen.push_back(warning); });
  display::Warn("slower");
  display::Warn("slower");
  display::SetWarningSink(nullptr);
  EXPECT_EQ(seen, (std::vector<std::string>{"slower", "slower"}));
  testing::internal::CaptureStderr();
  display::Warn("no cursor");
  display::Warn("no cursor");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "qvr: no cursor\n");
}

TEST(NearestColorTable, EveryCellHoldsTheNearestEntry) {
  std::mt19937 random(7);
  auto Random = [&](std::size_t n) {
    std::vector<RGBQUAD> palette(n);
    // Red takes only 0, 85, 170 or 255 and blue only 0, 127 or 254, so the larger palettes hold
    // many colours that agree in both channels.
    for (auto& c : palette)
      c = Rgb(BYTE(random() % 4 * 85), BYTE(random()), BYTE(random() % 3 * 127));
    return palette;
  };
  std::vector<std::vector<RGBQUAD>> palettes{Random(5), Random(16), Random(17), Random(256)};
  for (int bits : {1, 4, 8}) {
    auto standard = display::StandardPalette(bits);
    palettes.emplace_back(standard.begin(), standard.end());
  }
  for (const auto& palette : palettes) {
    SCOPED_TRACE(palette.size());
    display::NearestColorTable table(palette);
    for (int r = 0; r < 256; r += 4)
      for (int g = 0; g < 256; g += 4)
        for (int b = 0; b < 256; b += 4) {
          // Setting bit 1 moves from the cell's corner to its centre: r = 8 stands for 8 to 11 and
          // gives 10.
          RGBQUAD centre = Rgb(BYTE(r | 2), BYTE(g | 2), BYTE(b | 2));
          int own = -1;
          // Runs from the last entry down without stopping, so when several colours share the
          // cell, the lowest index is left in own.
          for (std::size_t k = palette.size(); k-- > 0;)
            if (palette[k].rgbRed >> 2 == r >> 2 && palette[k].rgbGreen >> 2 == g >> 2 &&
                palette[k].rgbBlue >> 2 == b >> 2)
              own = int(k);
          int expected = own >= 0 ? own : display::NearestIndex(palette, centre);
          ASSERT_EQ(table(BYTE(r), BYTE(g), BYTE(b)), expected) << r << "," << g << "," << b;
        }
  }
}

TEST_F(MemoryCapture, FourAndOneBitScreensKeepTheirIndices) {
  for (int depth : {4, 1}) {
    SCOPED_TRACE(depth);
    // 37 pixels do not fill whole bytes at either depth (18.5 bytes at 4 bits, 4.625 at 1 bit), so
    // a row's partly used last byte is tested too.
    auto& screen = Use(37, 9, depth);
    const std::uint32_t colors = 1u << depth;
    for (int y = 0; y < 9; ++y)
      for (int x = 0; x < 37; ++x)
        display::WritePixel(screen.Row(y), x, depth, std::uint32_t(x * 3 + y) % colors);
    auto grab = QVR_sCap::CaptureScreen();
    // Both 0 and the screen's own colour count must keep the indices: at 4 bits, (5, 2) holds 17 %
    // 16 = 1 and has to come back as 1.
    for (std::int32_t mode : {0, depth == 4 ? 16 : 2}) {
      qvrtest::Dib dib(*grab, mode);
      ASSERT_EQ(dib.header.biBitCount, depth);
      EXPECT_EQ(dib.table, screen.Palette());
      for (int y = 0; y < 9; ++y)
        for (int x = 0; x < 37; ++x)
          ASSERT_EQ(dib.Raw(x, y), std::uint32_t(x * 3 + y) % colors) << x << "," << y;
    }
  }
}

// A cursor of 3 x 2 pixels, premultiplied ARGB: opaque red, half-transparent white, clear;
// opaque blue, clear, clear. Its hot spot is (1, 1).
display::CursorImage SmallCursor() {
  display::CursorImage c;
  c.width = 3;
  c.height = 2;
  c.hotSpot = {1, 1};
  c.argb = {0xFFFF0000, 0x80808080, 0x00000000, 0xFF0000FF, 0, 0};
  return c;
}

TEST_F(MemoryCapture, CursorIsBlendedWithItsHotSpotOnThePointer) {
  auto& screen = Use(20, 20, 24);
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 20; ++x)
      screen.SetPixel(x, y, Rgb(100, 100, 100));
  // With the pointer at (10, 10) and the hot spot at (1, 1), the image's top left pixel lands at
  // (9, 9).
  screen.SetCursor(SmallCursor());
  screen.SetPointer({10, 10});
  OpenHolder();
  qvrtest::Dib dib(*QVR_sCap::CaptureScreenWithMouse(QVR_AVI::bmHolder.get()), 0);
  // The cursor's colour is already multiplied by its alpha of 128, so it is added as it is; the
  // background of 100 is weighted by 127/255 and rounded: 128 + 12827 / 255 = 178.
  const BYTE half = BYTE(128 + (100 * 127 + 127) / 255);
  EXPECT_EQ(dib.At(9, 9), Rgb(255, 0, 0));
  EXPECT_EQ(dib.At(10, 9), Rgb(half, half, half));
  EXPECT_EQ(dib.At(11, 9), Rgb(100, 100, 100));
  EXPECT_EQ(dib.At(9, 10), Rgb(0, 0, 255));
  EXPECT_EQ(dib.At(10, 10), Rgb(100, 100, 100));
  EXPECT_EQ(dib.At(8, 9), Rgb(100, 100, 100));
}

TEST_F(MemoryCapture, CursorIsClippedAtTheScreensEdges) {
  // The image starts one pixel up and left of the pointer. Pointer (1, 0) puts it at (0, -1),
  // which cuts off the red row and leaves blue at (0, 0); pointer (20, 5) still shows the first
  // column at x = 19.
  struct Case {
    TPoint pointer;
    std::vector<TPoint> red, blue; // where the cursor's opaque pixels land
  } cases[] = {
      {{19, 19}, {{18, 18}}, {{18, 19}}}, {{0, 0}, {}, {}},   {{1, 0}, {}, {{0, 0}}},
      {{20, 5}, {{19, 4}}, {{19, 5}}},    {{40, 40}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.pointer.X << "," << c.pointer.Y);
    auto& screen = Use(20, 20, 24);
    screen.SetCursor(SmallCursor());
    screen.SetPointer(c.pointer);
    OpenHolder();
    qvrtest::Dib dib(*QVR_sCap::CaptureScreenWithMouse(QVR_AVI::bmHolder.get()), 0);
    // Counting over the whole frame also catches a pixel that wraps round to the opposite edge
    // instead of being cut off.
    int red = 0, blue = 0;
    for (int y = 0; y < 20; ++y)
      for (int x = 0; x < 20; ++x) {
        red += dib.At(x, y) == Rgb(255, 0, 0);
        blue += dib.At(x, y) == Rgb(0, 0, 255);
      }
    EXPECT_EQ(red, int(c.red.size()));
    EXPECT_EQ(blue, int(c.blue.size()));
    for (TPoint p : c.red)
      EXPECT_EQ(dib.At(p.X, p.Y), Rgb(255, 0, 0));
    for (TPoint p : c.blue)
      EXPECT_EQ(dib.At(p.X, p.Y), Rgb(0, 0, 255));
  }
}

TEST_F(MemoryCapture, CursorOnAPalettizedScreenTakesTheNearestColour) {
  auto& screen = Use(8, 8, 8);
  screen.SetCursor(SmallCursor());
  screen.SetPointer({4, 4});
  OpenHolder();
  // At looks the indices up in the DIB's table, so these exact matches need a palette that holds
  // pure red and pure blue.
  qvrtest::Dib dib(*QVR_sCap::CaptureScreenWithMouse(QVR_AVI::bmHolder.get()), 256);
  EXPECT_EQ(dib.At(3, 3), Rgb(255, 0, 0));
  EXPECT_EQ(dib.At(3, 4), Rgb(0, 0, 255));
}

TEST_F(MemoryCapture, WithoutACursorTheGrabIsThePlainScreen) {
  auto& screen = Use(16, 16, 24);
  screen.SetPixel(3, 4, Rgb(1, 2, 3));
  OpenHolder();
  qvrtest::Dib plain(*QVR_sCap::CaptureScreen(), 0);
  qvrtest::Dib composed(*QVR_sCap::CaptureScreenWithMouse(QVR_AVI::bmHolder.get()), 0);
  EXPECT_EQ(plain.bits, composed.bits);
}

TEST_F(MemoryCapture, CursorGrabWithoutAHolderThrows) {
  Use(16, 16, 24);
  EXPECT_THROW(QVR_sCap::CaptureMouseCursor(QVR_AVI::bmHolder.get()), vcl::Exception);
}

TEST_F(MemoryCapture, FailingGrabThrowsAndTheHolderKeepsItsFrame) {
  auto& screen = Use(16, 16, 24);
  screen.SetPixel(0, 0, Rgb(9, 9, 9));
  OpenHolder();
  // Set only after OpenHolder, which grabs the screen itself and would throw here.
  screen.FailGrabs(true);
  EXPECT_THROW(QVR_sCap::CaptureScreen(), display::Error);
  EXPECT_THROW(QVR_sCap::CaptureScreenWithMouse(QVR_AVI::bmHolder.get()), display::Error);
  EXPECT_EQ(qvrtest::Dib(*QVR_AVI::bmHolder, 0).At(0, 0), Rgb(9, 9, 9));
}

TEST_F(MemoryCapture, ScreenSizeChangeKeepsTheHolderSize) {
  auto& screen = Use(16, 12, 24);
  OpenHolder();
  // One size is narrower and taller than the 16 x 12 holder, the other wider and shorter, so each
  // axis is tried both below and above the holder's.
  for (auto size : {display::Size{8, 30}, display::Size{40, 4}}) {
    screen.Resize(size.width, size.height);
    auto grab = QVR_sCap::CaptureScreen();
    EXPECT_EQ(grab->Width(), size.width);
    EXPECT_EQ(grab->Height(), size.height);
    vcl::TBitmap* holder = QVR_sCap::CaptureScreenWithMouse(QVR_AVI::bmHolder.get());
    EXPECT_EQ(holder->Width(), 16);
    EXPECT_EQ(holder->Height(), 12);
  }
}

// A control laid out by numbers, as an on-screen control reports itself.
class Box : public vcl::TControl {
public:
  // bounds is in the parent's client coordinates, or in screen coordinates without a parent;
  // clientOffset runs from the control's outer corner to its client area.
  Box(TRect bounds, TPoint clientOffset, display::Size client, vcl::TControl* parent)
      : bounds_(bounds), offset_(clientOffset), client_(client), parent_(parent) {}
  std::int32_t Left() const override { return bounds_.Left; }
  std::int32_t Top() const override { return bounds_.Top; }
  std::int32_t Width() const override { return bounds_.Width(); }
  std::int32_t Height() const override { return bounds_.Height(); }
  vcl::TControl* Parent() const override { return parent_; }
  // Climbs the parents, since the parent's ClientToScreen adds its own ClientOrigin. For the
  // button below, the form's client area starts at (14, 44), so the button's corner is (19, 50)
  // and its client area starts at (20, 51).
  TPoint ClientOrigin() const override {
    TPoint corner = parent_ ? parent_->ClientToScreen({bounds_.Left, bounds_.Top})
                            : TPoint{bounds_.Left, bounds_.Top};
    return {corner.X + offset_.X, corner.Y + offset_.Y};
  }
  std::int32_t ClientWidth() const override { return client_.width; }
  std::int32_t ClientHeight() const override { return client_.height; }
  TPoint ClientToScreen(TPoint p) const override {
    TPoint origin = ClientOrigin();
    return {origin.X + p.X, origin.Y + p.Y};
  }

private:
  TRect bounds_;
  TPoint offset_;
  display::Size client_;
  // Not owned; a parent has to outlive its children, as the form declared before the button does.
  vcl::TControl* parent_;
};

TEST_F(MemoryCapture, ControlGrabsFindTheirRectangles) {
  auto& screen = Use(100, 100, 24);
  // Each pixel's colour spells its position, red for x and green for y, so a grab's first pixel
  // tells where on the screen it was taken.
  for (int y = 0; y < 100; ++y)
    for (int x = 0; x < 100; ++x)
      screen.SetPixel(x, y, Rgb(BYTE(x), BYTE(y), 0));
  // A form at (10, 20) with a 4-pixel frame and a 20-pixel title; a button inside it.
  Box form({10, 20, 70, 90}, {4, 24}, {52, 42}, nullptr);
  Box button({5, 6, 25, 16}, {1, 1}, {18, 8}, &form);
  struct Case {
    std::unique_ptr<vcl::TBitmap> grab;
    TRect expected;
  } cases[] = {
      {QVR_sCap::CaptureControlImage(form), {10, 20, 70, 90}},
      {QVR_sCap::CaptureClientImage(form), {14, 44, 66, 86}},
      {QVR_sCap::CaptureControlImage(button), {19, 50, 39, 60}},
      {QVR_sCap::CaptureClientImage(button), {20, 51, 38, 59}},
  };
  for (auto& c : cases) {
    ASSERT_EQ(c.grab->Width(), c.expected.Width());
    ASSERT_EQ(c.grab->Height(), c.expected.Height());
    EXPECT_EQ(qvrtest::Dib(*c.grab, 0).At(0, 0),
              Rgb(BYTE(c.expected.Left), BYTE(c.expected.Top), 0));
  }
  screen.SetWindow(77, {5, 6, 15, 26});
  auto window = QVR_sCap::CaptureWindowImage(77);
  EXPECT_EQ(window->Width(), 10);
  EXPECT_EQ(window->Height(), 20);
  EXPECT_EQ(qvrtest::Dib(*window, 0).At(0, 0), Rgb(5, 6, 0));
}

} // namespace
