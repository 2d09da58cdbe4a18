// Choosing a rectangle of an X screen with the mouse, on a connection of its own: the keyboard
// and the pointer grabbed (a crosshair), the band drawn by override-redirect windows along its
// edges, which the server paints itself, so that nothing is drawn into other windows and nothing
// stays behind under a compositing manager.
#pragma once

#include "win32/Windows.h"

#include <optional>
#include <string>

namespace display {

// As Display::SelectArea, on the X display `displayName`: the first button pressed, dragged and
// released chooses the rectangle between the two places. A click (released where it was pressed)
// chooses the top-level window under the pointer with its frame, cut to the screen; a click on
// the bare desktop, or a drag without width or height, chooses nothing and the user may drag
// again. Everything made is gone from the server when it returns or throws.
std::optional<TRect> SelectAreaOnX11(const std::string& displayName);

} // namespace display
