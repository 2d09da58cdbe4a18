// The desktop as its screen-cast portal shares it (GNOME, KDE and every desktop with
// xdg-desktop-portal): the monitors the user chose, as PipeWire streams. The screen is the union
// of the monitors' places, its top-left corner at (0, 0); a grab copies from the newest frame of
// each monitor it touches, at once, and a still screen keeps giving its last frame. The desktop
// draws the pointer into the frames when the surface asks for the cursor. What the portal gives
// no program is refused with the reason: the pointer's place and the cursor image, other
// programs' windows, keys held for the whole desktop.
#pragma once

#include "display/Display.h"

#include <memory>
#include <mutex>
#include <vector>

namespace display {

class PortalSession;
class PipeWireStreams;

class PortalDisplay final : public Display {
public:
  // Starts a screen cast (the desktop may ask its user which monitors to share) and waits for the
  // first picture of each monitor. Throws Error naming what failed: no session bus or portal, the
  // user's refusal, PipeWire, a pixel format we cannot read.
  PortalDisplay();
  ~PortalDisplay() override;

  Size ScreenSize() override;
  PixelFormat Format() override;
  std::vector<RGBQUAD> Palette() override;
  // Throws Error once the desktop ended the screen cast, when PipeWire went away or a stream
  // failed. The screen cast starts with the pointer hidden; the first surface that asks for the
  // cursor starts it again with the pointer drawn, for this grab and every one after (the desktop
  // does not ask the user again where it keeps the user's choice).
  void Grab(TPoint origin, const Surface& target) override;
  // Frames on request (the newest), the cursor drawn into them; no pointer, cursor image,
  // windows, hot keys or selection.
  display::Capabilities Capabilities() override;
  // The portal tells no program where the pointer is: throws Error.
  TPoint PointerPosition() override;
  // The portal gives no cursor image: always nothing; the desktop draws the pointer into the
  // frames when a surface asks for the cursor.
  std::optional<CursorImage> Cursor() override;
  // The shared monitors at their places; the portal gives them no names, so they are
  // "stream-1", "stream-2" ... in the portal's order.
  std::vector<Monitor> Monitors() override;
  // The portal tells no program where other programs' windows are: throws Error.
  TRect WindowRect(HWND window) override;

private:
  void Start(bool cursor);

  std::mutex mutex_;
  bool cursor_ = false;
  std::unique_ptr<PortalSession> session_;
  std::unique_ptr<PipeWireStreams> streams_;
  std::vector<TRect> places_; // each monitor's place on the screen
  Size size_;
};

} // namespace display
