/*
 * Opens a connection to an X server, settles once how its root window stores pixels, and then
 * keeps cached state current from the events the server sends. The constructor must succeed first,
 * since the other methods use the connection and root it fills in. Poll turns queued events into
 * marks: a new screen size, a stale watched window, damaged rectangles, a changed cursor. Code
 * that reads those fields sees only what the last Poll took in. RefreshScreenSize and HasDamage
 * ask the server directly instead, the latter only until it has an answer.
 */
#include "display/X11Connection.h"

#include "display/Warnings.h"

#include <utility>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

namespace display {

X11Display::Connection::Connection(const std::string& displayName) : name(displayName) {
  XcbScreen opened = ConnectXcb(displayName);
  // Ownership moves into the member before any check, so a throw further down still releases the
  // connection; c merely borrows it.
  owned = std::move(opened.connection);
  c = owned.get();
  const xcb_setup_t* setup = xcb_get_setup(c);
  // ReadPixel and WritePixel assemble multi-byte pixels lowest byte first, so the other order
  // would scramble colours.
  if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST)
    throw Error("X display \"" + displayName +
                "\" stores images most significant byte first, "
                "which is not supported");
  const xcb_screen_t* screen = opened.screen;
  root = screen->root;
  colormap = screen->default_colormap;

  format.depth = screen->root_depth;
  // Storage can be wider than depth: depth 24 is often kept in 32 bits. Without a matching entry
  // bitsPerPixel stays 0 and the check below refuses the display.
  for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f))
    if (f.data->depth == screen->root_depth) {
      format.bitsPerPixel = f.data->bits_per_pixel;
      scanlinePad = f.data->scanline_pad;
    }
  for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem; xcb_depth_next(&d))
    for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v))
      if (v.data->visual_id == screen->root_visual &&
          v.data->_class >= XCB_VISUAL_CLASS_TRUE_COLOR) {
        // Masks are taken only from TrueColor or DirectColor root visuals. For other classes they
        // stay zero, which is accepted at 8 bits per pixel but refused above.
        format.redMask = v.data->red_mask;
        format.greenMask = v.data->green_mask;
        format.blueMask = v.data->blue_mask;
      }
  bool supported = format.bitsPerPixel == 8 || format.bitsPerPixel == 16 ||
                   format.bitsPerPixel == 24 || format.bitsPerPixel == 32;
  if (!supported || (format.bitsPerPixel > 8 && format.redMask == 0) ||
      (format.bitsPerPixel == 8 && format.depth > 8))
    throw Error("X display \"" + displayName + "\" has an unsupported pixel format (depth " +
                std::to_string(format.depth) + ", " + std::to_string(format.bitsPerPixel) +
                " bits per pixel)");

  // Both questions go out before either answer is awaited: one round trip instead of two.
  xcb_prefetch_extension_data(c, &xcb_shm_id);
  xcb_prefetch_extension_data(c, &xcb_xfixes_id);
  auto shm = xcb_get_extension_data(c, &xcb_shm_id);
  sharedMemory = shm && shm->present;
  auto xfixes = xcb_get_extension_data(c, &xcb_xfixes_id);
  if (xfixes && xfixes->present) {
    // XFixes expects the client to negotiate a version before its other requests; a failed query
    // gives null and leaves cursorImages false.
    Reply<xcb_xfixes_query_version_reply_t> version(xcb_xfixes_query_version_reply(
        c, xcb_xfixes_query_version(c, XCB_XFIXES_MAJOR_VERSION, XCB_XFIXES_MINOR_VERSION),
        nullptr));
    cursorImages = version && version->major_version >= 1;
    cursorNotify = std::uint8_t(xfixes->first_event + XCB_XFIXES_CURSOR_NOTIFY);
  }
  if (!cursorImages)
    Warn("X display \"" + displayName +
         "\" has no XFixes cursor images; grabs will show no cursor");
}

void X11Display::Connection::Poll(bool readSocket) {
  // At most the first call reads the socket; the rest drain what is already queued.
  for (xcb_generic_event_t* event = readSocket ? xcb_poll_for_event(c)
                                               : xcb_poll_for_queued_event(c);
       event; event = xcb_poll_for_queued_event(c)) {
    // The top bit marks events sent by another client through SendEvent; masking it lets both
    // kinds match.
    const auto type = std::uint8_t(event->response_type & 0x7F);
    if (type == XCB_CONFIGURE_NOTIFY) {
      const auto* configure = reinterpret_cast<xcb_configure_notify_event_t*>(event);
      if (configure->window == root)
        screenSize = Size{configure->width, configure->height};
      Touch(configure->window);
    } else if (type == XCB_DESTROY_NOTIFY || type == XCB_UNMAP_NOTIFY || type == XCB_MAP_NOTIFY ||
               type == XCB_REPARENT_NOTIFY || type == XCB_GRAVITY_NOTIFY) {
      // Each of these has the window it is about where ConfigureNotify has it.
      Touch(reinterpret_cast<xcb_configure_notify_event_t*>(event)->window);
    } else if (damageNotify != 0 && type == damageNotify) {
      const xcb_rectangle_t& r = reinterpret_cast<xcb_damage_notify_event_t*>(event)->area;
      // Width and height become exclusive edges: x 10 with width 5 gives right 15.
      damaged.push_back({r.x, r.y, r.x + r.width, r.y + r.height});
    } else if (cursorNotify != 0 && type == cursorNotify &&
               reinterpret_cast<xcb_xfixes_cursor_notify_event_t*>(event)->cursor_serial !=
                   cursorSerial) {
      // While no serial is kept, every cursor event counts as a change, because an empty optional
      // differs from any value.
      cursorChanged = true;
    }
    std::free(event);
  }
}

void X11Display::Connection::Touch(xcb_window_t window) {
  // The ancestor counts too, since moving it shifts the window on screen without a ConfigureNotify
  // for the window itself.
  if (watched && (window == watched->window || window == watched->top))
    watched->stale = true;
}

bool X11Display::Connection::RefreshScreenSize() {
  xcb_generic_error_t* error = nullptr;
  auto geometry =
      Check(xcb_get_geometry_reply(c, xcb_get_geometry(c, root), &error), error, "GetGeometry");
  const Size now{geometry->width, geometry->height};
  // With no size kept yet this is true, so a first call reports a change.
  const bool changed = screenSize != now;
  screenSize = now;
  return changed;
}

bool X11Display::Connection::HasDamage() {
  if (!damageExtension) {
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(c, &xcb_damage_id);
    Reply<xcb_damage_query_version_reply_t> version(
        extension && extension->present
            ? xcb_damage_query_version_reply(
                  c,
                  xcb_damage_query_version(c, XCB_DAMAGE_MAJOR_VERSION, XCB_DAMAGE_MINOR_VERSION),
                  nullptr)
            : nullptr);
    // A negative answer is stored as well, so a server without the extension is not asked again.
    damageExtension = version != nullptr;
  }
  return *damageExtension;
}

} // namespace display
