// What each backend that a test can start says it can do, and that its functions agree: what it
// says it tells works, what it says it cannot is refused the way Display.h says.
#include "ScopedEnv.h"
#include "XClient.h"
#include "Xvfb.h"
#include "display/Display.h"
#include "display/MemoryDisplay.h"
#ifdef QVR_TEST_WAYLAND
#include "Sway.h"
#endif
#ifdef QVR_TEST_PORTAL
#include "Portal.h"
#endif

#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace display {

void PrintTo(const Capabilities& c, std::ostream* out) {
  *out << "{pointer " << c.pointerPosition << ", cursor image " << c.cursorImage << ", windows "
       << c.windowRects << ", changes " << c.changes << ", frames on "
       << (c.frames == Frames::onArrival ? "arrival" : "request") << ", cursor in grab "
       << c.cursorInGrab << ", hot keys refused \"" << c.hotKeysRefused
       << "\", selection refused \"" << c.selectionRefused << "\"}";
}

} // namespace display

namespace {

// A started desktop: what serves it, stopped after the display goes, and a window on it where
// it has windows to ask about.
struct Desktop {
  std::shared_ptr<void> server;
  std::unique_ptr<display::Display> display;
  HWND window = 0;
};

// An X server with a window of another client's, kept while the server runs.
struct XServer {
  explicit XServer(const std::vector<std::string>& extra) : xvfb(64, 48, 24, extra) {}
  qvrtest::Xvfb xvfb;
  qvrtest::XClient client{xvfb.Name()};
};

Desktop OnXvfb(const std::vector<std::string>& extra) {
  auto server = std::make_shared<XServer>(extra);
  const HWND window = HWND(server->client.MakeWindow(4, 4, 16, 16, 0));
  server->client.Sync();
  auto x11 = display::OpenX11Display(server->xvfb.Name());
  return {std::move(server), std::move(x11), window};
}

// A desktop that tells the pointer, the cursor and the windows, and lets a program hold keys.
display::Capabilities Telling(bool changes, std::string selection) {
  display::Capabilities can;
  can.changes = changes;
  can.selectionRefused = std::move(selection);
  return can;
}

// Wayland's and the portal's: the pointer drawn by the desktop, nothing told of it or of windows.
display::Capabilities Composited(display::Frames frames, std::string hotKeys,
                                 std::string selection) {
  display::Capabilities can;
  can.pointerPosition = can.cursorImage = can.windowRects = false;
  can.frames = frames;
  can.cursorInGrab = true;
  can.hotKeysRefused = std::move(hotKeys);
  can.selectionRefused = std::move(selection);
  return can;
}

TEST(Capabilities, EachBackendSaysWhatItCanDoAndItsFunctionsAgree) {
  struct Case {
    std::string backend;
    std::function<Desktop()> start;
    display::Capabilities expected;
  };
  const std::string noHotKeys = "a Wayland desktop lets no program hold keys for the whole desktop";
  const Case cases[] = {
      {"memory",
       [] {
         auto memory = std::make_unique<display::MemoryDisplay>(64, 48, 24);
         memory->SetCursor(display::CursorImage{1, 1, {0, 0}, {0xFF000000}});
         memory->SetWindow(HWND(7), {1, 2, 3, 4});
         return Desktop{nullptr, std::move(memory), HWND(7)};
       },
       Telling(false, "this desktop lets no program choose an area of the screen with the mouse")},
      {"X11", [] { return OnXvfb({}); }, Telling(true, "")},
      {"X11 without DAMAGE",
       [] {
         return OnXvfb({"-extension", "DAMAGE"});
       },
       Telling(false, "")},
#ifdef QVR_TEST_WAYLAND
      {"sway",
       [] {
         auto sway =
             std::make_shared<qvrtest::Sway>(qvrtest::SwayOptions{.width = 64, .height = 48});
         auto wayland = display::OpenWaylandDisplay(sway->RuntimeDir() + "/" + sway->SocketName());
         return Desktop{std::move(sway), std::move(wayland)};
       },
       Composited(display::Frames::onArrival, noHotKeys, "")},
#endif
#ifdef QVR_TEST_PORTAL
      {"portal",
       [] {
         auto portal = std::make_shared<qvrtest::Portal>();
         qvrtest::ScopedEnv env(portal->Env());
         auto cast = display::OpenPortalDisplay();
         return Desktop{std::move(portal), std::move(cast)};
       },
       Composited(display::Frames::onRequest,
                  noHotKeys + " (its portal offers no global shortcuts here)",
                  "on this desktop its own screen-cast dialog chooses what is shared (a monitor or "
                  "a window), not a program's rectangle drawn with the mouse")},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.backend);
    Desktop desktop = c.start();
    display::Display& d = *desktop.display;
    const display::Capabilities can = d.Capabilities();
    EXPECT_EQ(can, c.expected);

    if (can.pointerPosition)
      EXPECT_NO_THROW(d.PointerPosition());
    else
      EXPECT_THROW(d.PointerPosition(), display::Error);
    EXPECT_EQ(d.Cursor().has_value(), can.cursorImage);
    if (can.windowRects)
      EXPECT_NO_THROW(d.WindowRect(desktop.window));
    else
      EXPECT_THROW(d.WindowRect(desktop.window), display::Error);
    // The first call starts the watching; the second tells, after a grab, where it can.
    EXPECT_FALSE(d.Changes());
    std::vector<std::uint8_t> pixels(win32::DibStride(8, d.Format().bitsPerPixel) * 8);
    d.Grab({0, 0}, {d.Format(), 8, 8, win32::DibStride(8, d.Format().bitsPerPixel), pixels.data()});
    EXPECT_EQ(d.Changes().has_value(), can.changes);
    EXPECT_EQ(d.GrabHotKey(MOD_CONTROL | MOD_ALT, 'S', [] {}) != nullptr,
              can.hotKeysRefused.empty());
    if (!can.selectionRefused.empty()) {
      try {
        d.SelectArea();
        ADD_FAILURE() << "the selection was not refused";
      } catch (const display::Error& e) {
        EXPECT_EQ(e.what(), can.selectionRefused);
      }
    }
  }
}

} // namespace
