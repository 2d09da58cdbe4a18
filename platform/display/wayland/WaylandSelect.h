// Choosing a rectangle of a Wayland desktop with the mouse, on a connection of its own: an
// overlay surface of the layer-shell protocol on every output, dimming it, with the band and the
// rectangle inside it drawn into shared-memory buffers as the pointer moves; the keyboard held
// (keyboard interactivity exclusive) for Escape.
#pragma once

#include "win32/Windows.h"

#include <optional>
#include <string>

namespace display {

// As Display::SelectArea, on the compositor `name` (a WAYLAND_DISPLAY value, or a socket path),
// in the screen coordinates of WaylandDisplay: the layout's top-left corner at (0, 0). The first
// button pressed, dragged and released chooses the rectangle between the two places; a drag
// without width or height (a click: Wayland tells no program where windows are) chooses nothing
// and the user may drag again. Throws Error naming what the compositor lacks (the layer-shell
// protocol, a pointer) or how the connection failed.
std::optional<TRect> SelectAreaOnWayland(const std::string& name);

} // namespace display
