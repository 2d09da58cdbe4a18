// The desktop a process records on Linux and the BSDs, chosen once, on first use: the Wayland
// compositor of WAYLAND_DISPLAY when it offers screencopy, else the X server of DISPLAY (under
// XWayland that shows only the X programs' windows, which we say once). QVR_BACKEND=x11 or
// wayland chooses without falling back.
#include "display/Display.h"
#include "display/X11Display.h"
#ifdef QVR_WAYLAND
#include "display/wayland/WaylandDisplay.h"
#endif

#include <cstdio>
#include <cstdlib>

namespace display {

namespace {

std::string Variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::unique_ptr<Display> OpenX11(const std::string& name) {
  if (name.empty())
    throw Error("no display to capture: DISPLAY is not set (start an X server, e.g. Xvfb, and "
                "set DISPLAY)");
  return std::make_unique<X11Display>(name);
}

std::unique_ptr<Display> OpenWayland(const std::string& name) {
#ifdef QVR_WAYLAND
  if (name.empty())
    throw Error("no Wayland desktop to capture: WAYLAND_DISPLAY is not set");
  return std::make_unique<WaylandDisplay>(name);
#else
  throw Error("this build records no Wayland desktop (it was built with QVR_WAYLAND off)");
#endif
}

} // namespace

std::unique_ptr<Display> OpenSystemDisplay() {
  const std::string backend = Variable("QVR_BACKEND");
  const std::string wayland = Variable("WAYLAND_DISPLAY");
  const std::string x11 = Variable("DISPLAY");
  if (backend == "x11")
    return OpenX11(x11);
  if (backend == "wayland")
    return OpenWayland(wayland);
  if (!backend.empty())
    throw Error("QVR_BACKEND=" + backend + " names no backend: use x11 or wayland");
  if (wayland.empty()) {
    if (x11.empty())
      throw Error("no display to capture: DISPLAY is not set, nor WAYLAND_DISPLAY (start an X "
                  "server such as Xvfb, or a Wayland compositor, and set the variable)");
    return OpenX11(x11);
  }
  try {
    return OpenWayland(wayland);
  } catch (const Error& e) {
    if (x11.empty())
      throw;
    std::fprintf(stderr,
                 "qvr: %s; recording the X server of DISPLAY=%s instead, which under XWayland "
                 "shows only the windows of X programs\n",
                 e.what(), x11.c_str());
    return OpenX11(x11);
  }
}

} // namespace display
