// The desktop of an X server, over XCB. The connection is opened on first use and kept; grabs go
// through MIT-SHM straight into the bitmap's memory where the server offers it, through GetImage
// otherwise; the cursor comes from XFixes.
#pragma once

#include "display/Display.h"

#include <memory>
#include <string>

namespace display {

class X11HotKeys;

class X11Display final : public Display {
public:
  // `name` is an X display name such as ":1"; nothing is opened until the first request.
  explicit X11Display(std::string name);
  ~X11Display() override;

  Size ScreenSize() override;
  PixelFormat Format() override;
  std::vector<RGBQUAD> Palette() override;
  std::unique_ptr<PixelStore> Allocate(std::size_t size) override;
  // One request, so that the server copies the whole rectangle at one moment: in bands, another
  // client's drawing could fall between two of them and the frame would show both moments.
  void Grab(TPoint origin, const Surface& target) override;
  // ShmGetImage sent, its answer awaited in Wait, where the surface is a bitmap's shared memory
  // of this display's; elsewhere as Grab.
  std::unique_ptr<PendingGrab> StartGrab(TPoint origin, const Surface& target) override;
  // A grab of the server (GrabServer): it serves no other client until the hold goes.
  std::unique_ptr<ScreenHold> HoldStill() override;
  // Everything but the frames drawn with the cursor; the cursor image where the server has XFixes,
  // the changes where it has DAMAGE.
  display::Capabilities Capabilities() override;
  TPoint PointerPosition() override;
  std::optional<CursorImage> Cursor() override;
  // From the DAMAGE extension's events, where the server has it.
  std::optional<std::vector<TRect>> Changes() override;
  // RandR 1.5's monitors; the whole screen where the server has no RandR 1.5.
  std::vector<Monitor> Monitors() override;
  TRect WindowRect(HWND window) override;
  // Held through a connection of their own, opened on the first grab.
  std::unique_ptr<HotKeyGrab> GrabHotKey(UINT modifiers, UINT virtualKey,
                                         std::function<void()> onPress) override;
  // Through a connection of its own, for the selection alone (X11Select.h).
  std::optional<TRect> SelectArea() override;

  // Whether grabs go through MIT-SHM, as probed at connection (false once an attach failed).
  bool HasSharedMemory();

  struct Connection; // X11Connection.h

private:
  Connection& Connect();

  std::string name_;
  std::shared_ptr<Connection> connection_;
  std::unique_ptr<X11HotKeys> hotKeys_;
};

} // namespace display
