// The bytes of whole recordings of a scripted screen: frames that change in known ways, a cursor
// that moves, still stretches, a window that moves. The screen lives in memory and every codec
// here is our own, so the files are the same on every machine; a change to how frames are
// grabbed, repeated or coded that alters a file shows here as a checksum that differs.
#include "QVR_AVI.h"
#include "QVR_DIB.h"
#include "avifile/Reader.h"
#include "avifile/Save.h"
#include "avifile/codecs/Codec.h"
#include "display/MemoryDisplay.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iostream>
#include <iterator>

namespace {

namespace fs = std::filesystem;

// A memory screen that, like a compositor or XDamage, tells which parts changed since it was
// last asked.
class ScriptedDisplay final : public display::Display {
public:
  ScriptedDisplay(std::int32_t width, std::int32_t height, int depth)
      : screen_(width, height, depth) {}

  display::MemoryDisplay& Screen() { return screen_; }
  void Fill(TRect r, RGBQUAD color) {
    for (std::int32_t y = r.Top; y < r.Bottom; ++y)
      for (std::int32_t x = r.Left; x < r.Right; ++x)
        screen_.SetPixel(x, y, color);
    changes_.push_back(r);
  }

  display::Size ScreenSize() override { return screen_.ScreenSize(); }
  display::PixelFormat Format() override { return screen_.Format(); }
  std::vector<RGBQUAD> Palette() override { return screen_.Palette(); }
  void Grab(TPoint origin, const display::Surface& target) override {
    screen_.Grab(origin, target);
  }
  display::Capabilities Capabilities() override {
    display::Capabilities can;
    can.changes = true;
    return can;
  }
  std::optional<std::vector<TRect>> Changes() override {
    if (!watching_) {
      watching_ = true;
      changes_.clear();
      return std::nullopt;
    }
    return std::exchange(changes_, {});
  }
  TPoint PointerPosition() override { return screen_.PointerPosition(); }
  std::optional<display::CursorImage> Cursor() override { return screen_.Cursor(); }
  TRect WindowRect(HWND window) override { return screen_.WindowRect(window); }

private:
  display::MemoryDisplay screen_;
  std::vector<TRect> changes_;
  bool watching_ = false;
};

display::CursorImage Arrow() {
  display::CursorImage arrow{5, 7, {1, 1}, {}};
  for (std::int32_t y = 0; y < arrow.height; ++y)
    for (std::int32_t x = 0; x < arrow.width; ++x)
      arrow.argb.push_back(x <= y ? 0xFFFFFFFFu : x == y + 1 ? 0x80000000u : 0);
  return arrow;
}

RGBQUAD Color(int n) {
  return RGBQUAD{BYTE(37 * n), BYTE(255 - 23 * n), BYTE(90 + 51 * n), 0};
}

// Frame by frame: what happens on the screen before the frame is taken.
void Script(ScriptedDisplay& d, int frame) {
  const display::Size size = d.ScreenSize();
  switch (frame % 16) {
  case 1: // a small change
    d.Fill({4, 4, 12, 9}, Color(frame));
    break;
  case 2: // the cursor moves only
  case 3:
    d.Screen().SetPointer({10 + 3 * frame, 8 + frame});
    break;
  case 6: // two changes close together, and one far below
    d.Fill({0, 10, 20, 12}, Color(frame));
    d.Fill({30, 20, 40, 22}, Color(frame + 1));
    d.Fill({2, size.height - 4, 9, size.height - 1}, Color(frame + 2));
    d.Screen().SetPointer({20, 30});
    break;
  case 8: // most of the rows
    d.Fill({0, 0, size.width, size.height * 3 / 4}, Color(frame));
    break;
  case 10: // more bands than are worth grabbing one by one
    for (std::int32_t y = 0; y + 1 < size.height; y += 5)
      d.Fill({1, y, 3, y + 1}, Color(frame + y));
    break;
  case 12: // the cursor goes and comes back
    d.Screen().SetCursor(std::nullopt);
    break;
  case 13:
    d.Screen().SetCursor(Arrow());
    d.Screen().SetPointer({size.width - 2, size.height - 2});
    break;
  case 14: // a change beside the recorded window only
    d.Fill({size.width - 6, 0, size.width, 5}, Color(frame));
    break;
  default: // still
    break;
  }
}

constexpr HWND kWindow = 0x40001;

struct Recording {
  const char* name;
  int depth;
  std::int32_t rate, interval;
  std::string finished;
  bool cursor;
  bool window;       // a window that moves every few frames, else the whole screen
  std::uint64_t sum; // 0: not compared (a codec of another library)
};

std::uint64_t Checksum(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::uint64_t h = 14695981039346656037ull;
  for (std::istreambuf_iterator<char> c(in), end; c != end; ++c)
    h = (h ^ std::uint8_t(*c)) * 1099511628211ull;
  return h;
}

class RecordingBytes : public testing::Test {
protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("qvr-bytes-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
            std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    display::Install(nullptr);
    fs::remove_all(dir_);
  }
  fs::path dir_;
};

TEST_F(RecordingBytes, RecordingsOfAScriptedScreenKeepTheirBytes) {
  const bool h264 = avifile::codecs::FindCodec(QVR_DIB::FourCC("H264")) != nullptr;
  const Recording recordings[] = {
      {"Video 1, 24 bits", 24, 10, 0, "", true, false, 0xe3e6ea636e8cfc79ull},
      {"Video 1, 16 bits, no cursor", 16, 10, 0, "", false, false, 0xd8e6ceba23df6dacull},
      {"RLE, 8 bits", 8, 10, 0, "", true, false, 0xfb7097a1f731eae9ull},
      {"DIB, 4 bits", 4, 10, 0, "", true, false, 0x633dc6864c133fb6ull},
      {"finished as DIB", 24, 0, 250, "DIB ", true, false, 0x480201889f5862a2ull},
      {"a moving window", 24, 10, 0, "", true, true, 0xc7565e461bb1ca3eull},
      {"frames as they come", 24, 0, 0, "", true, false, 0x5d2febc6513740fbull},
      {"finished as H.264", 24, 10, 0, "H264", true, false, 0},
  };
  for (const Recording& r : recordings) {
    if (r.finished == "H264" && !h264)
      continue;
    SCOPED_TRACE(r.name);
    auto owned = std::make_unique<ScriptedDisplay>(64, 48, r.depth);
    ScriptedDisplay& d = *owned;
    display::Install(std::move(owned));
    QVR_AVI::ProbeColorMode();
    d.Fill({0, 0, 64, 48}, Color(0));
    d.Screen().SetCursor(Arrow());
    d.Screen().SetPointer({5, 5});
    QVR_AVI::Source source;
    if (r.window) {
      d.Screen().SetWindow(kWindow, {8, 6, 48, 36});
      source.window = kWindow;
    }
    const fs::path file = dir_ / "r.avi";
    QVR_AVI::OpenAVI(file.string(), false, r.rate, r.interval, 5, r.finished, source);
    constexpr int kFrames = 40;
    for (int frame = 0; frame < kFrames; ++frame) {
      Script(d, frame);
      if (r.window && frame % 9 == 4)
        d.Screen().SetWindow(kWindow,
                             {8 + frame / 2, 6 + frame / 4, 48 + frame / 2, 36 + frame / 4});
      QVR_AVI::CapScreen(r.cursor);
      if (frame == 20)
        QVR_AVI::AddRepeats(3);
    }
    QVR_AVI::CloseAVI(nullptr, QVR_AVI::WorkFile::Beside);
    const std::uint64_t sum = Checksum(file);
    std::cout << r.name << ": 0x" << std::hex << sum << std::dec << "\n";
    if (r.sum != 0) {
      EXPECT_EQ(sum, r.sum);
    }
    fs::remove(file);
  }
}

// A codec's own key frame (Video 1 makes one of a frame where every block changed) moves the
// interval: the key frame due five frames later comes then, as a still frame coded again, not a
// frame late on the picture after a repeat. The first pass stands as the recorder wrote it.
TEST_F(RecordingBytes, KeyFramesKeepTheIntervalAfterOnesTheCodecMade) {
  auto owned = std::make_unique<ScriptedDisplay>(64, 48, 24);
  ScriptedDisplay& d = *owned;
  display::Install(std::move(owned));
  QVR_AVI::ProbeColorMode();
  d.Fill({0, 0, 64, 48}, Color(0));
  const fs::path file = dir_ / "keys.avi";
  QVR_AVI::OpenAVI(file.string(), false, 10, 0, 5);
  for (int frame = 0; frame < 30; ++frame) {
    if (frame == 1 || frame == 13)
      for (int y = 0; y < 48; ++y)
        d.Fill({0, y, 64, y + 1}, Color(frame * 7 + y));
    else if (frame == 9 || frame == 20)
      d.Fill({4, 4, 12, 9}, Color(frame));
    QVR_AVI::CapScreen(false);
  }
  QVR_AVI::CloseAVI(nullptr, QVR_AVI::WorkFile::None);
  const avifile::Reader reader(file.string());
  std::vector<std::size_t> keys;
  for (std::size_t n = 0; n < reader.Frames().size(); ++n)
    if (reader.Frames()[n].key)
      keys.push_back(n);
  EXPECT_GT(keys.size(), 6u);
  EXPECT_TRUE(avifile::KeyFramesWithin(reader, 5)) << testing::PrintToString(keys);
}

} // namespace
