/*
 * Turns the separate PipeWire streams of a portal session into one screen with a single coordinate
 * system. Start opens the session, hands its PipeWire connection to the streams, and derives
 * places_ and size_ from the first frames. Grab then cuts the wanted rectangle into one piece per
 * monitor and leaves the pixel copying to PlaceFrame. The streams, the session's list and places_
 * share one index. mutex_ guards them, since a grab can run Start again and replace them all.
 */
#include "display/portal/PortalDisplay.h"

#include "display/FramePixels.h"
#include "display/portal/PipeWireStreams.h"
#include "display/portal/PortalSession.h"

#include <algorithm>
#include <chrono>
#include <limits>

namespace display {

namespace {

// How long a monitor may take to send its first picture, and how long a grab waits for one.
constexpr auto kFirstFrameDeadline = std::chrono::seconds(10);

} // namespace

PortalDisplay::PortalDisplay() {
  Start(false);
}

PortalDisplay::~PortalDisplay() = default;

// Takes no lock itself: Grab calls it with mutex_ held, and the constructor runs before anyone
// else can see the object.
void PortalDisplay::Start(bool cursor) {
  // The old streams go before the session they came from, the same order in which the members are
  // destroyed.
  streams_.reset();
  session_.reset();
  cursor_ = cursor;
  session_ = std::make_unique<PortalSession>(cursor);
  std::vector<std::uint32_t> nodes;
  for (const auto& s : session_->Streams())
    nodes.push_back(s.node);
  streams_ = std::make_unique<PipeWireStreams>(session_->OpenPipeWireRemote(), nodes);

  // Each monitor where the desktop places it, at the size of its frames where it does not say.
  places_.clear();
  // push_back keeps places_[i] matched to stream i only if the callbacks come in index order.
  streams_->WithFrames(kFirstFrameDeadline, [&](std::size_t i, const PipeWireStreams::Frame& f) {
    // The session leaves the place all zero when the portal gives no usable size, so such a
    // monitor lands at (0, 0).
    TRect place = session_->Streams()[i].place;
    if (place.Right <= place.Left || place.Bottom <= place.Top)
      place =
          TRect{place.Left, place.Top, place.Left + f.layout.width, place.Top + f.layout.height};
    places_.push_back(place);
  });
  std::int32_t left = std::numeric_limits<std::int32_t>::max(), top = left;
  std::int32_t right = std::numeric_limits<std::int32_t>::min(), bottom = right;
  for (const auto& p : places_) {
    left = std::min(left, p.Left);
    top = std::min(top, p.Top);
    right = std::max(right, p.Right);
    bottom = std::max(bottom, p.Bottom);
  }
  // Places at (-1920, 0, 0, 1080) and (0, 0, 2560, 1440) become (0, 0, 1920, 1080) and (1920, 0,
  // 4480, 1440), with a size of 4480 x 1440.
  for (auto& p : places_)
    p = TRect{p.Left - left, p.Top - top, p.Right - left, p.Bottom - top};
  size_ = Size{right - left, bottom - top};
}

Size PortalDisplay::ScreenSize() {
  std::lock_guard lock(mutex_);
  return size_;
}

PixelFormat PortalDisplay::Format() {
  return PixelFormatOf(FrameFormat::Xrgb8888);
}

std::vector<RGBQUAD> PortalDisplay::Palette() {
  return {};
}

void PortalDisplay::Grab(TPoint origin, const Surface& target) {
  std::lock_guard lock(mutex_);
  if (!session_)
    throw Error("the screen cast has ended");
  // Closed also runs the pending D-Bus signals, so asking here is how the end of the session gets
  // noticed.
  if (session_->Closed()) {
    streams_.reset();
    session_.reset();
    throw Error("the desktop ended the screen cast (its user stopped sharing the screen, or the "
                "desktop quit)");
  }
  // The desktop draws the pointer or hides it for the whole screen cast: the first grab that asks
  // for the cursor starts it again with the pointer drawn, which stays so.
  if (target.cursor && !cursor_)
    Start(true);
  const TRect wanted{origin.X, origin.Y, origin.X + target.width, origin.Y + target.height};
  streams_->WithFrames(kFirstFrameDeadline, [&](std::size_t i, const PipeWireStreams::Frame& f) {
    const TRect& place = places_[i];
    const TRect area = Intersect(wanted, place);
    if (area.Right <= area.Left || area.Bottom <= area.Top)
      return;
    const TRect shown{0, 0, place.Right - place.Left, place.Bottom - place.Top};
    // The same area in the monitor's coordinates, then in the target's: with origin.X 1900, width
    // 100 and a monitor starting at 1920, part spans 0 to 80 and to spans 20 to 100.
    const TRect part{area.Left - place.Left, area.Top - place.Top, area.Right - place.Left,
                     area.Bottom - place.Top};
    const TRect to{area.Left - origin.X, area.Top - origin.Y, area.Right - origin.X,
                   area.Bottom - origin.Y};
    PlaceFrame(f.pixels, f.layout, FrameTransform::Normal, false, shown, part, target, to);
  });
}

TPoint PortalDisplay::PointerPosition() {
  throw Error("the desktop's screen cast tells no program where the pointer is; the desktop draws "
              "it into grabs that ask for the cursor");
}

std::optional<CursorImage> PortalDisplay::Cursor() {
  return std::nullopt;
}

std::vector<Monitor> PortalDisplay::Monitors() {
  std::lock_guard lock(mutex_);
  std::vector<Monitor> monitors;
  for (std::size_t i = 0; i < places_.size(); ++i)
    monitors.push_back({"stream-" + std::to_string(i + 1), places_[i], false});
  return monitors;
}

TRect PortalDisplay::WindowRect(HWND) {
  throw Error("the desktop's screen cast tells no program where other programs' windows are: "
              "grab the screen, a monitor or a rectangle instead");
}

// The desktop's own dialog chooses what is shared, so SelectArea is refused too.
Capabilities PortalDisplay::Capabilities() {
  // Qualified because the plain name means this method here.
  display::Capabilities can;
  can.pointerPosition = can.cursorImage = can.windowRects = false;
  can.cursorInGrab = true;
  can.hotKeysRefused = "a Wayland desktop lets no program hold keys for the whole desktop (its "
                       "portal offers no global shortcuts here)";
  can.selectionRefused = "on this desktop its own screen-cast dialog chooses what is shared (a "
                         "monitor or a window), not a program's rectangle drawn with the mouse";
  return can;
}

} // namespace display
