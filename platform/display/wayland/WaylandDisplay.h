// The desktop of a Wayland compositor that offers the screencopy protocol (sway, Hyprland,
// river, Wayfire, labwc). The screen is the union of the outputs' logical rectangles, its top-left
// corner at (0, 0); a grab asks each output it touches for a frame, copied by the compositor into
// shared memory that the caller's bitmap owns where it can be, else into a buffer of the output's
// kept for the next frame. The compositor draws the pointer into a grab when the surface asks
// for the cursor. What Wayland gives no client is refused with the reason: the pointer's place and
// the cursor image, other programs' windows, keys held for the whole desktop. Desktops without
// screencopy (GNOME, KDE) are recorded through their screen-cast portal instead (PortalDisplay).
// libwayland-client is opened by the first connection, not linked (Libwayland.cpp).
#pragma once

#include "display/Display.h"

#include <memory>
#include <string>
#include <vector>

namespace display {

class WaylandDisplay final : public Display {
public:
  // Connects to the compositor `name` (a WAYLAND_DISPLAY value, or a socket path), learns its
  // outputs and the pixel format of their frames. Throws Error naming what is missing: the
  // compositor, the screencopy or xdg-output protocol, an output, a frame format we can read
  // (OpenSystemDisplay then tries the portal); win32::ELibraryMissing when libwayland-client
  // cannot be loaded.
  explicit WaylandDisplay(const std::string& name);
  ~WaylandDisplay() override;

  Size ScreenSize() override;
  PixelFormat Format() override;
  std::vector<RGBQUAD> Palette() override;
  // Shared memory that the compositor can copy a frame into directly.
  std::unique_ptr<PixelStore> Allocate(std::size_t size) override;
  // Throws Error when the compositor refuses a frame, when the connection is lost, and once after
  // an output went away.
  void Grab(TPoint origin, const Surface& target) override;
  // Frames on arrival, the cursor drawn into them; no pointer, cursor image, windows or hot keys;
  // the selection where the compositor has the layer-shell protocol.
  display::Capabilities Capabilities() override;
  // Wayland tells no client where the pointer is: throws Error.
  TPoint PointerPosition() override;
  // Wayland gives no client the cursor image: always nothing. The compositor draws the cursor
  // into grabs whose surface asks for it instead.
  std::optional<CursorImage> Cursor() override;
  // The outputs, by name, at their logical places.
  std::vector<Monitor> Monitors() override;
  // Wayland tells no client where other clients' windows are: throws Error.
  TRect WindowRect(HWND window) override;
  // Through a connection of its own, for the selection alone (WaylandSelect.h); refused where the
  // compositor has no layer-shell protocol.
  std::optional<TRect> SelectArea() override;

  // The connection to the compositor, its outputs and the frames asked of them
  // (WaylandConnection.h), shared with the bitmaps' memory that the compositor copies into.
  struct Connection;

private:
  std::shared_ptr<Connection> connection_;
};

} // namespace display
