#include "display/Display.h"

#include <mutex>

namespace display {

namespace {

std::mutex installedMutex;
std::unique_ptr<Display> installed;

} // namespace

HeapStore::HeapStore(std::size_t size) : data_(new std::uint8_t[size]()), size_(size) {}

std::unique_ptr<PixelStore> Display::Allocate(std::size_t size) {
  return std::make_unique<HeapStore>(size);
}

std::unique_ptr<HotKeyGrab> Display::GrabHotKey(UINT, UINT, std::function<void()>) {
  return nullptr;
}

Display& Current() {
  std::lock_guard lock(installedMutex);
  if (!installed)
    installed = OpenSystemDisplay();
  return *installed;
}

void Install(std::unique_ptr<Display> display) {
  std::lock_guard lock(installedMutex);
  installed = std::move(display);
}

} // namespace display
