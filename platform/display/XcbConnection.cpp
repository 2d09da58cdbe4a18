/*
 * Opens an X connection and steps through the server's screens to the one the display name chose,
 * throwing Error when either fails.
 */
#include "display/XcbConnection.h"

#include "display/Display.h"

namespace display {

XcbScreen ConnectXcb(const std::string& displayName, const std::string& purpose) {
  int screenNumber = 0;
  XcbScreen opened;
  // xcb_connect returns an object even on failure, which still has to be disconnected; the owner
  // does that when the throw unwinds.
  opened.connection.reset(xcb_connect(displayName.c_str(), &screenNumber));
  if (int err = xcb_connection_has_error(opened.connection.get()))
    throw Error("cannot open X display \"" + displayName + "\"" + purpose +
                " (xcb connection error " + std::to_string(err) + ")");
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(opened.connection.get()));
  // For ":1.2" the number is 2, so the iterator advances twice.
  for (int k = 0; k < screenNumber && screens.rem; ++k)
    xcb_screen_next(&screens);
  if (!screens.rem)
    throw Error("X display \"" + displayName + "\" has no screen " + std::to_string(screenNumber));
  // Points into the connection's own setup data, so it is valid only while the connection lives.
  opened.screen = screens.data;
  return opened;
}

} // namespace display
