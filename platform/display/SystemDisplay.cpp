// The desktop a process records on Linux and the BSDs, chosen once, on first use: with
// WAYLAND_DISPLAY, the compositor when it offers screencopy, else the desktop's screen-cast portal
// (GNOME, KDE) when the session bus has one, else the X server of DISPLAY (under XWayland that
// shows only the X programs' windows, which we say once); without it, the X server.
// QVR_BACKEND=x11, wayland or portal chooses without falling back.
#include "display/Display.h"
#include "display/Warnings.h"
#include "display/X11Display.h"
#ifdef QVR_WAYLAND
#include "display/wayland/WaylandDisplay.h"
#endif
#ifdef QVR_PORTAL
#include "display/portal/PortalDisplay.h"
#include "display/portal/PortalSession.h"
#endif

#include <cstdlib>

namespace display {

namespace {

std::string Variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// The portal when there is one to ask; its other failures (the user's refusal) end the choice.
std::unique_ptr<Display> OpenPortalIfThere(std::string& missing) {
#ifdef QVR_PORTAL
  try {
    return OpenPortalDisplay();
  } catch (const NoPortal& e) {
    missing = e.what();
    return nullptr;
  }
#else
  missing = "this build records through no desktop portal";
  return nullptr;
#endif
}

} // namespace

std::unique_ptr<Display> OpenX11Display(const std::string& name) {
  if (name.empty())
    throw Error("no display to capture: DISPLAY is not set (start an X server, e.g. Xvfb, and "
                "set DISPLAY)");
  return std::make_unique<X11Display>(name);
}

std::unique_ptr<Display> OpenWaylandDisplay(const std::string& name) {
#ifdef QVR_WAYLAND
  if (name.empty())
    throw Error("no Wayland desktop to capture: WAYLAND_DISPLAY is not set");
  return std::make_unique<WaylandDisplay>(name);
#else
  throw Error("this build records no Wayland desktop (it was built with QVR_WAYLAND off)");
#endif
}

std::unique_ptr<Display> OpenPortalDisplay() {
#ifdef QVR_PORTAL
  return std::make_unique<PortalDisplay>();
#else
  throw Error("this build records through no desktop portal (it was built with QVR_PORTAL off)");
#endif
}

std::unique_ptr<Display> OpenSystemDisplay() {
  const std::string backend = Variable("QVR_BACKEND");
  const std::string wayland = Variable("WAYLAND_DISPLAY");
  const std::string x11 = Variable("DISPLAY");
  if (backend == "x11")
    return OpenX11Display(x11);
  if (backend == "wayland")
    return OpenWaylandDisplay(wayland);
  if (backend == "portal")
    return OpenPortalDisplay();
  if (!backend.empty())
    throw Error("QVR_BACKEND=" + backend + " names no backend: use x11, wayland or portal");
  if (wayland.empty()) {
    if (x11.empty())
      throw Error("no display to capture: DISPLAY is not set, nor WAYLAND_DISPLAY (start an X "
                  "server such as Xvfb, or a Wayland compositor, and set the variable)");
    return OpenX11Display(x11);
  }
  std::string why;
  try {
    return OpenWaylandDisplay(wayland);
  } catch (const Error& e) {
    why = e.what();
  }
  std::string missing;
  if (auto portal = OpenPortalIfThere(missing))
    return portal;
  why += "; " + missing;
  if (x11.empty())
    throw Error(why);
  Warn(why + "; recording the X server of DISPLAY=" + x11 +
       " instead, which under XWayland shows only the windows of X programs");
  return OpenX11Display(x11);
}

} // namespace display
