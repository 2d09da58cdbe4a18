// The connection of an X11Display and what it learnt about the server: the server's formats and
// extensions, the events it sends (the root's size, the cursor, a watched window, the damage),
// and the shared memory segment kept for the next bitmap.
#pragma once

#include "display/X11Display.h"
#include "display/X11SharedMemory.h"
#include "display/XcbConnection.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <xcb/damage.h>
#include <xcb/xcb.h>

namespace display {

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <class T> using Reply = std::unique_ptr<T, FreeDeleter>;

// One open connection with what was learnt about the server when it was opened.
struct X11Display::Connection {
  XcbConnection owned; // closed last, after the segments that need it
  xcb_connection_t* c = nullptr;
  std::string name;
  xcb_window_t root = 0;
  xcb_colormap_t colormap = 0;
  PixelFormat format;
  int scanlinePad = 32;
  bool sharedMemory = false;
  bool cursorImages = false;
  bool warnedGetImage = false;
  // The cursor as last fetched, kept until the server reports that the shown cursor changed.
  bool cursorWatched = false;
  std::uint8_t cursorNotify = 0; // the event code of XFixes' CursorNotify
  std::optional<std::uint32_t> cursorSerial;
  bool cursorChanged = false; // a CursorNotify came for another cursor than the one kept
  std::optional<CursorImage> cursor;
  // The root window's size, kept from its ConfigureNotify events once first asked for.
  std::optional<Size> screenSize;
  // The screen's changes, watched once first asked for: each DamageNotify carries a rectangle
  // that the damage grew by, and emptying the damage makes the next change report again. The
  // changes come with the events, so a frame asks the server nothing to learn them.
  std::optional<bool> damageExtension; // whether the server has DAMAGE, once asked
  xcb_damage_damage_t damage = 0;
  std::uint8_t damageNotify = 0;
  std::vector<TRect> damaged;
  // The window last asked for, its top-level ancestor and its rectangle, kept until an event on
  // either says it moved, changed size, was reparented, unmapped or destroyed.
  struct WatchedWindow {
    xcb_window_t window = 0;
    xcb_window_t top = 0;
    TRect rect{};
    bool stale = false;
  };
  std::optional<WatchedWindow> watched;
  // The pointer's position, asked for together with the damage so that both answers come in
  // one round trip; taken by the next PointerPosition, dropped by the next Changes.
  std::optional<xcb_query_pointer_cookie_t> pointerAsked;
  std::unique_ptr<ShmSegment> spareSegment; // the last segment a bitmap gave back

  explicit Connection(const std::string& displayName);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Takes a reply, turning an X error or a lost connection into an exception naming the request.
  // `error` is taken by reference: it is read only after the reply call has filled it in.
  template <class T> Reply<T> Check(T* reply, xcb_generic_error_t*& error, const char* request) {
    Reply<T> owned(reply);
    if (error) {
      std::string message = std::string("X request ") + request + " failed on display \"" + name +
                            "\" (X error " + std::to_string(error->error_code) + ")";
      std::free(error);
      throw Error(message);
    }
    if (!owned)
      throw Error(std::string("X request ") + request + " failed: connection to display \"" + name +
                  "\" lost");
    return owned;
  }

  // Takes the events that came with the replies so far: the root's new size, a change of the
  // shown cursor, a window moved, the screen damaged. Asks the server nothing; with
  // `readSocket`, also takes those that came since the last reply, at the cost of a read.
  void Poll(bool readSocket = false);
  // Marks the watched window's rectangle stale when `window` is it or its top-level ancestor.
  void Touch(xcb_window_t window);
  // Asks the server for the root's size; true when it differs from the one kept.
  bool RefreshScreenSize();
  // Whether the server has the DAMAGE extension (Changes), asked once.
  bool HasDamage();

  std::size_t RowBytes(std::int32_t width) const {
    return std::size_t((std::int64_t(width) * format.bitsPerPixel + scanlinePad - 1) / scanlinePad *
                       (scanlinePad / 8));
  }
};

} // namespace display
