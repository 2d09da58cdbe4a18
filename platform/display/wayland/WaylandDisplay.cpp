/*
 * Answers questions about the screen and fills bitmaps from it over one Connection, which the
 * display shares with the memory that Allocate hands out. Whatever reads the outputs takes the
 * connection's mutex, calls Refresh and subtracts Corner, so callers count from (0, 0) while the
 * connection keeps the compositor's own coordinates. Grab goes the other way and adds the corner
 * before CopyInto. SelectArea takes only the name from this connection and runs on another one.
 */
#include "display/wayland/WaylandDisplay.h"

#include "display/wayland/WaylandConnection.h"
#include "display/wayland/WaylandFrames.h"
#include "display/wayland/WaylandSelect.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace display {

WaylandDisplay::WaylandDisplay(const std::string& name)
    : connection_(std::make_shared<Connection>(name)) {
  std::lock_guard lock(connection_->mutex);
  connection_->Start();
}

// Each SharedStore holds the connection too, so it lives on until the last such bitmap is gone.
WaylandDisplay::~WaylandDisplay() = default;

std::vector<Monitor> WaylandDisplay::Monitors() {
  auto& cn = *connection_;
  std::lock_guard lock(cn.mutex);
  cn.Refresh();
  const TPoint corner = cn.Corner();
  std::vector<Monitor> monitors;
  for (const auto& output : cn.outputs)
    if (output->placed) {
      // With the corner at (-1920, 0), an output starting at -1920 is listed at 0 and one starting
      // at 0 is listed at 1920.
      const TRect r = output->Rect();
      monitors.push_back(
          {output->Label(),
           {r.Left - corner.X, r.Top - corner.Y, r.Right - corner.X, r.Bottom - corner.Y},
           false});
    }
  return monitors;
}

Size WaylandDisplay::ScreenSize() {
  auto& cn = *connection_;
  std::lock_guard lock(cn.mutex);
  cn.Refresh();
  const TPoint corner = cn.Corner();
  Size size;
  for (const auto& output : cn.outputs)
    if (output->placed) {
      const TRect r = output->Rect();
      // The far edges count, gaps included: 1920 x 1080 at (0, 0) beside 1280 x 1024 at (1920,
      // 200) gives 3200 x 1224.
      size.width = std::max(size.width, r.Right - corner.X);
      size.height = std::max(size.height, r.Bottom - corner.Y);
    }
  return size;
}

PixelFormat WaylandDisplay::Format() {
  return connection_->format;
}

std::vector<RGBQUAD> WaylandDisplay::Palette() {
  return {};
}

std::unique_ptr<PixelStore> WaylandDisplay::Allocate(std::size_t size) {
  std::lock_guard lock(connection_->mutex);
  // Wayland's shared-memory pools carry their size as an int32. Other sizes get the base class's
  // store, which CopyInto fills by way of the output's staging buffer.
  if (size == 0 || size > std::size_t(std::numeric_limits<std::int32_t>::max()))
    return Display::Allocate(size);
  return std::make_unique<wayland::SharedStore>(connection_, size);
}

void WaylandDisplay::Grab(TPoint origin, const Surface& target) {
  auto& cn = *connection_;
  std::lock_guard lock(cn.mutex);
  if (!(target.format == cn.format))
    throw Error("screen grab into a bitmap of another pixel format");
  cn.Refresh();
  // The exchange empties the name, so one grab reports the loss and the next goes on with the
  // outputs that remain.
  if (!cn.lostOutput.empty())
    throw Error("output " + std::exchange(cn.lostOutput, {}) +
                " of the Wayland compositor went away");
  // The grab's rectangle in the compositor's logical coordinates, clipped to what int32 holds.
  const TPoint corner = cn.Corner();
  auto Clip = [](std::int64_t v) {
    return std::int32_t(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                 std::numeric_limits<std::int32_t>::max()));
  };
  // Summed in 64 bits, since int32 could overflow: 2147483000 plus a width of 1000 is held at
  // 2147483647.
  const TRect wanted{Clip(std::int64_t(origin.X) + corner.X),
                     Clip(std::int64_t(origin.Y) + corner.Y),
                     Clip(std::int64_t(origin.X) + corner.X + target.width),
                     Clip(std::int64_t(origin.Y) + corner.Y + target.height)};
  // False means that a frame asked for ahead has failed. The second try uses none of those, so its
  // failures throw and no third try is needed.
  if (!cn.CopyInto(wanted, target, true))
    cn.CopyInto(wanted, target, false);
}

TPoint WaylandDisplay::PointerPosition() {
  throw Error("Wayland tells no program where the pointer is; the compositor draws it into "
              "grabs that ask for the cursor");
}

std::optional<CursorImage> WaylandDisplay::Cursor() {
  return std::nullopt;
}

TRect WaylandDisplay::WindowRect(HWND) {
  throw Error("Wayland tells no program where other programs' windows are: grab the screen, an "
              "output or a rectangle instead");
}

Capabilities WaylandDisplay::Capabilities() {
  display::Capabilities can;
  can.pointerPosition = can.cursorImage = can.windowRects = false;
  can.frames = Frames::onArrival;
  can.cursorInGrab = true;
  can.hotKeysRefused = "a Wayland desktop lets no program hold keys for the whole desktop";
  std::lock_guard lock(connection_->mutex);
  if (!connection_->layerShell)
    can.selectionRefused = "the Wayland compositor \"" + connection_->name +
                           "\" offers no layer-shell protocol (zwlr_layer_shell_v1) to show a "
                           "chooser over the desktop";
  return can;
}

std::optional<TRect> WaylandDisplay::SelectArea() {
  if (const std::string why = Capabilities().selectionRefused; !why.empty())
    throw Error(why);
  // The shared mutex is not held while the user makes up their mind, so grabs can go on meanwhile.
  return SelectAreaOnWayland(connection_->name);
}

} // namespace display
