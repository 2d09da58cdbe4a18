/*
 * Asks the current display for its size on each call, keeping no copy.
 */
#include "vcl/Screen.h"

#include "display/Display.h"

namespace vcl {

std::int32_t TScreen::Width() const {
  return display::Current().ScreenSize().width;
}
std::int32_t TScreen::Height() const {
  return display::Current().ScreenSize().height;
}

} // namespace vcl
