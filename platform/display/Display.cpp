/*
 * Gives a backend working defaults for what it does not override, and keeps the process's one
 * display. GrabRows and StartGrab both run the backend's own Grab to its end, and Monitors builds
 * on Desktop, which builds on ScreenSize. Current and Install share one mutex and one owning
 * pointer.
 */
#include "display/Display.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <new>

namespace display {

namespace {

std::mutex installedMutex;
std::unique_ptr<Display> installed;

} // namespace

// calloc: a large block comes zeroed from fresh pages, without writing it all once more.
HeapStore::HeapStore(std::size_t size)
    : data_(static_cast<std::uint8_t*>(std::calloc(std::max<std::size_t>(size, 1), 1))),
      size_(size) {
  if (!data_)
    throw std::bad_alloc();
}

void HeapStore::Free::operator()(std::uint8_t* data) const {
  std::free(data);
}

std::unique_ptr<PixelStore> Display::Allocate(std::size_t size) {
  return std::make_unique<HeapStore>(size);
}

void Display::GrabRows(TPoint origin, const Surface& target,
                       const std::function<void(std::int32_t)>& rowsDone) {
  Grab(origin, target);
  rowsDone(target.height);
}

namespace {

// A grab that was done before it was handed out.
class DoneGrab final : public PendingGrab {
public:
  void Wait() override {}
};

} // namespace

std::unique_ptr<PendingGrab> Display::StartGrab(TPoint origin, const Surface& target) {
  Grab(origin, target);
  return std::make_unique<DoneGrab>();
}

std::unique_ptr<ScreenHold> Display::HoldStill() {
  return nullptr;
}

TRect Display::Desktop() {
  const Size screen = ScreenSize();
  return {0, 0, screen.width, screen.height};
}

std::vector<Monitor> Display::Monitors() {
  return {Monitor{"screen", Desktop(), true}};
}

Capabilities Display::Capabilities() {
  display::Capabilities can;
  can.selectionRefused = "this desktop lets no program choose an area of the screen with the mouse";
  return can;
}

std::unique_ptr<HotKeyGrab> Display::GrabHotKey(UINT, UINT, std::function<void()>) {
  return nullptr;
}

std::optional<TRect> Display::SelectArea() {
  // The call is virtual, so where a backend overrides Capabilities its own reason is the one
  // thrown.
  throw Error(Capabilities().selectionRefused);
}

Display& Current() {
  std::lock_guard lock(installedMutex);
  // Opened under the lock, so two first callers cannot open two displays. If opening throws, the
  // pointer stays null and the next call tries again.
  if (!installed)
    installed = OpenSystemDisplay();
  return *installed;
}

void Install(std::unique_ptr<Display> display) {
  std::lock_guard lock(installedMutex);
  // The replaced display is destroyed here, so references that Current gave out earlier must no
  // longer be used.
  installed = std::move(display);
}

} // namespace display
