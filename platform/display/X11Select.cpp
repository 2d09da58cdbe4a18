#include "display/X11Select.h"

#include "display/Display.h"
#include "display/XcbConnection.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <utility>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

namespace display {

namespace {

// The cursor font's crosshair; the glyph after it is its mask.
constexpr std::uint16_t kCrosshairGlyph = 34;
constexpr xcb_keysym_t kEscape = 0xff1b;
constexpr xcb_button_t kSelectButton = 1;
// The band lies just outside the rectangle, covering nothing of what is chosen: a white line
// between two black ones, which shows on any picture.
constexpr std::int32_t kBandOutline = 1;
constexpr std::int32_t kBandCore = 2;
constexpr std::int32_t kBandWidth = kBandCore + 2 * kBandOutline;
// How long the grabs wait for another program (a window manager's menu, a button still held) to
// let go of the keyboard or the pointer.
constexpr auto kGrabPatience = std::chrono::seconds(3);
constexpr auto kGrabRetry = std::chrono::milliseconds(20);

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <class T> using Reply = std::unique_ptr<T, FreeDeleter>;

struct KeySymbolsDeleter {
  void operator()(xcb_key_symbols_t* symbols) const { xcb_key_symbols_free(symbols); }
};

// The connection of one selection, and the checks its requests go through.
struct Session {
  xcb_connection_t* c;
  std::string name;
  const xcb_screen_t* screen;

  [[noreturn]] void Fail(const std::string& request, xcb_generic_error_t* error) const {
    const int code = error ? error->error_code : 0;
    std::free(error);
    if (!code)
      throw Error("X request " + request + " failed: connection to display \"" + name + "\" lost");
    throw Error("X request " + request + " failed on display \"" + name + "\" (X error " +
                std::to_string(code) + ")");
  }
  void Check(xcb_void_cookie_t cookie, const std::string& request) const {
    if (xcb_generic_error_t* error = xcb_request_check(c, cookie))
      Fail(request, error);
    if (xcb_connection_has_error(c))
      Fail(request, nullptr);
  }
  // Waits until the server has handled every request sent so far; errors are of no interest
  // here (the connection may be closing).
  void Sync() const noexcept {
    Reply<xcb_get_input_focus_reply_t> reply(
        xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  }
};

// The crosshair shown while choosing.
class Crosshair {
public:
  explicit Crosshair(const Session& s) : c_(s.c), cursor_(xcb_generate_id(c_)) {
    const xcb_font_t font = xcb_generate_id(c_);
    s.Check(xcb_open_font_checked(c_, font, 6, "cursor"), "OpenFont of the cursor font");
    const auto made =
        xcb_create_glyph_cursor_checked(c_, cursor_, font, font, kCrosshairGlyph,
                                        kCrosshairGlyph + 1, 0, 0, 0, 0xFFFF, 0xFFFF, 0xFFFF);
    xcb_close_font(c_, font);
    s.Check(made, "CreateGlyphCursor");
  }
  ~Crosshair() { xcb_free_cursor(c_, cursor_); }
  Crosshair(const Crosshair&) = delete;
  Crosshair& operator=(const Crosshair&) = delete;
  xcb_cursor_t Id() const { return cursor_; }

private:
  xcb_connection_t* c_;
  xcb_cursor_t cursor_;
};

// Asks again while another program holds the device; throws naming the request otherwise.
template <class Ask>
void GrabDevice(const Session& s, const char* request, const char* device, Ask ask) {
  const auto deadline = std::chrono::steady_clock::now() + kGrabPatience;
  for (;;) {
    xcb_generic_error_t* error = nullptr;
    auto reply = ask(error);
    if (!reply)
      s.Fail(request, error);
    const std::uint8_t status = reply->status;
    if (status == XCB_GRAB_STATUS_SUCCESS)
      return;
    const bool held = status == XCB_GRAB_STATUS_ALREADY_GRABBED || status == XCB_GRAB_STATUS_FROZEN;
    if (!held || std::chrono::steady_clock::now() > deadline)
      throw Error(std::string("X request ") + request + " failed on display \"" + s.name +
                  "\" (grab status " + std::to_string(status) + "): " +
                  (held ? std::string("another program holds the ") + device
                        : std::string("the ") + device + " cannot be grabbed"));
    std::this_thread::sleep_for(kGrabRetry);
  }
}

// The keyboard (for Escape) and then the pointer, held for the selection's connection alone.
class Grabs {
public:
  Grabs(const Session& s, xcb_cursor_t cursor) : c_(s.c) {
    const xcb_window_t root = s.screen->root;
    GrabDevice(s, "GrabKeyboard", "keyboard", [&](xcb_generic_error_t*& error) {
      return Reply<xcb_grab_keyboard_reply_t>(
          xcb_grab_keyboard_reply(c_,
                                  xcb_grab_keyboard(c_, 0, root, XCB_CURRENT_TIME,
                                                    XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
                                  &error));
    });
    keyboard_ = true;
    const std::uint16_t events =
        XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_POINTER_MOTION;
    GrabDevice(s, "GrabPointer", "pointer", [&](xcb_generic_error_t*& error) {
      return Reply<xcb_grab_pointer_reply_t>(xcb_grab_pointer_reply(
          c_,
          xcb_grab_pointer(c_, 0, root, events, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC, XCB_NONE,
                           cursor, XCB_CURRENT_TIME),
          &error));
    });
  }
  ~Grabs() {
    xcb_ungrab_pointer(c_, XCB_CURRENT_TIME);
    if (keyboard_)
      xcb_ungrab_keyboard(c_, XCB_CURRENT_TIME);
  }
  Grabs(const Grabs&) = delete;
  Grabs& operator=(const Grabs&) = delete;

private:
  xcb_connection_t* c_;
  bool keyboard_ = false;
};

// The band around a rectangle: four black windows along its edges, and over them four white
// ones, narrower, along the middle of the black.
class Band {
public:
  explicit Band(const Session& s) : c_(s.c) {
    std::array<xcb_void_cookie_t, 8> made;
    for (std::size_t k = 0; k < windows_.size(); ++k) {
      windows_[k] = xcb_generate_id(c_);
      const std::uint32_t values[] = {k < 4 ? s.screen->black_pixel : s.screen->white_pixel, 1};
      made[k] =
          xcb_create_window_checked(c_, XCB_COPY_FROM_PARENT, windows_[k], s.screen->root, 0, 0, 1,
                                    1, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                                    XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    }
    // Each is checked, so that the destructor destroys only windows that exist.
    for (std::size_t k = 0; k < windows_.size(); ++k)
      if (xcb_generic_error_t* error = xcb_request_check(c_, made[k])) {
        windows_[k] = XCB_NONE;
        Destroy();
        s.Fail("CreateWindow of the selection's band", error);
      }
  }
  ~Band() { Destroy(); }
  Band(const Band&) = delete;
  Band& operator=(const Band&) = delete;

  void Show(const TRect& r) {
    const std::int32_t width = r.Right - r.Left;
    const std::int32_t height = r.Bottom - r.Top;
    for (std::size_t k = 0; k < windows_.size(); ++k) {
      // The white windows lie inside the black ones by the outline's width.
      const std::int32_t in = k < 4 ? 0 : kBandOutline;
      const std::int32_t thick = k < 4 ? kBandWidth : kBandCore;
      const std::int32_t left = r.Left - kBandWidth + in;
      const std::int32_t top = r.Top - kBandWidth + in;
      const std::int32_t across = width + 2 * (kBandWidth - in);
      const std::int32_t down = height + 2 * (kBandWidth - in);
      std::array<std::int32_t, 4> place; // x, y, width, height
      switch (k % 4) {
      case 0: // top
        place = {left, top, across, thick};
        break;
      case 1: // bottom
        place = {left, r.Bottom + kBandWidth - in - thick, across, thick};
        break;
      case 2: // left
        place = {left, top, thick, down};
        break;
      default: // right
        place = {r.Right + kBandWidth - in - thick, top, thick, down};
        break;
      }
      const std::uint32_t values[] = {std::uint32_t(place[0]), std::uint32_t(place[1]),
                                      std::uint32_t(place[2]), std::uint32_t(place[3])};
      xcb_configure_window(c_, windows_[k],
                           XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                               XCB_CONFIG_WINDOW_HEIGHT,
                           values);
    }
    // Mapped in order, the white ones last: on top of the black.
    if (!shown)
      for (xcb_window_t window : windows_)
        xcb_map_window(c_, window);
    shown = true;
  }
  void Hide() {
    if (shown)
      for (xcb_window_t window : windows_)
        xcb_unmap_window(c_, window);
    shown = false;
  }

private:
  void Destroy() {
    for (xcb_window_t& window : windows_)
      if (window != XCB_NONE)
        xcb_destroy_window(c_, std::exchange(window, XCB_NONE));
  }

  xcb_connection_t* c_;
  std::array<xcb_window_t, 8> windows_{};
  bool shown = false;
};

TRect Between(TPoint a, TPoint b) {
  return {std::min(a.X, b.X), std::min(a.Y, b.Y), std::max(a.X, b.X), std::max(a.Y, b.Y)};
}

bool Empty(const TRect& r) {
  return r.Right <= r.Left || r.Bottom <= r.Top;
}

// The top-level window `window` with its frame, cut to the screen.
TRect FrameOnScreen(const Session& s, xcb_window_t window) {
  xcb_generic_error_t* error = nullptr;
  Reply<xcb_get_geometry_reply_t> geometry(
      xcb_get_geometry_reply(s.c, xcb_get_geometry(s.c, window), &error));
  if (!geometry)
    s.Fail("GetGeometry of the window clicked", error);
  const std::int32_t border = 2 * geometry->border_width;
  const TRect frame{geometry->x, geometry->y, geometry->x + geometry->width + border,
                    geometry->y + geometry->height + border};
  return {std::max(frame.Left, 0), std::max(frame.Top, 0),
          std::min<std::int32_t>(frame.Right, s.screen->width_in_pixels),
          std::min<std::int32_t>(frame.Bottom, s.screen->height_in_pixels)};
}

} // namespace

std::optional<TRect> SelectAreaOnX11(const std::string& displayName) {
  XcbScreen opened = ConnectXcb(displayName, " for choosing an area");
  const Session s{opened.connection.get(), displayName, opened.screen};
  // Declared first, run last: once this returns, the server has taken the band and the grabs
  // away, so that the next picture of the screen is the desktop's own.
  struct Synced {
    const Session& s;
    ~Synced() { s.Sync(); }
  } synced{s};
  std::unique_ptr<xcb_key_symbols_t, KeySymbolsDeleter> keys(xcb_key_symbols_alloc(s.c));
  if (!keys)
    throw Error("cannot read the keyboard map of X display \"" + displayName + "\"");
  Band band(s);
  Crosshair crosshair(s);
  Grabs grabs(s, crosshair.Id());

  struct Press {
    TPoint at;
    xcb_window_t child;
  };
  std::optional<Press> press;
  for (;;) {
    Reply<xcb_generic_event_t> event(xcb_wait_for_event(s.c));
    std::optional<TPoint> pointer;
    // The events already here are taken together: the band follows the last place only.
    for (; event; event.reset(xcb_poll_for_queued_event(s.c))) {
      switch (event->response_type & 0x7F) {
      case XCB_KEY_PRESS: {
        const auto* key = reinterpret_cast<xcb_key_press_event_t*>(event.get());
        if (xcb_key_symbols_get_keysym(keys.get(), key->detail, 0) == kEscape)
          return std::nullopt;
        break;
      }
      case XCB_BUTTON_PRESS: {
        const auto* button = reinterpret_cast<xcb_button_press_event_t*>(event.get());
        if (button->detail == kSelectButton && !press)
          press = Press{{button->root_x, button->root_y}, button->child};
        break;
      }
      case XCB_MOTION_NOTIFY: {
        const auto* motion = reinterpret_cast<xcb_motion_notify_event_t*>(event.get());
        pointer = TPoint{motion->root_x, motion->root_y};
        break;
      }
      case XCB_BUTTON_RELEASE: {
        const auto* button = reinterpret_cast<xcb_button_release_event_t*>(event.get());
        if (button->detail != kSelectButton || !press)
          break;
        const TPoint at{button->root_x, button->root_y};
        const TRect chosen = at == press->at && press->child != XCB_NONE
                                 ? FrameOnScreen(s, press->child)
                                 : Between(press->at, at);
        if (!Empty(chosen))
          return chosen;
        press.reset();
        band.Hide();
        break;
      }
      default:
        break;
      }
    }
    if (xcb_connection_has_error(s.c))
      throw Error("the connection to X display \"" + displayName +
                  "\" was lost while choosing an area");
    if (press && pointer)
      band.Show(Between(press->at, *pointer));
    xcb_flush(s.c);
  }
}

} // namespace display
