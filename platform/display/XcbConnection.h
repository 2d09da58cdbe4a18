// An owned connection to an X server, and the one way this library opens one: a connection is
// closed when its owner goes, also when opening it fails half way.
#pragma once

#include <memory>
#include <string>
#include <xcb/xcb.h>

namespace display {

struct XcbDisconnect {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using XcbConnection = std::unique_ptr<xcb_connection_t, XcbDisconnect>;

// A connection and the screen its display name chose.
struct XcbScreen {
  XcbConnection connection;
  const xcb_screen_t* screen = nullptr;
};

// Opens `displayName` (such as ":1") and finds its screen. Throws Error "cannot open X display
// "NAME"<purpose> (xcb connection error N)" or "X display "NAME" has no screen N"; `purpose`
// says what the connection is for (" for hot keys"), or nothing.
XcbScreen ConnectXcb(const std::string& displayName, const std::string& purpose = "");

} // namespace display
