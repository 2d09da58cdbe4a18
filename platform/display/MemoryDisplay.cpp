/*
 * Plays a desktop out of the process's own memory: a pixel buffer, a table of window rectangles,
 * and hot keys that are pressed by a call. Grab copies from the buffer, clipped to its size. The
 * hot keys sit in a block of their own behind a shared pointer, so a grab can still remove itself
 * after the display is gone. The mutex in that block guards the hot keys alone; pixels, size and
 * windows are used without a lock.
 */
#include "display/MemoryDisplay.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>

namespace display {

// The grabs of this process and the combinations that other programs hold, keyed by modifiers
// (without MOD_NOREPEAT) and virtual key. Shared with the grabs, which may outlive the display.
struct MemoryDisplay::HotKeys {
  using Key = std::pair<UINT, UINT>;
  std::mutex mutex;
  std::map<Key, std::function<void()>> grabs;
  std::set<Key> elsewhere;
};

namespace {

constexpr UINT kLastVirtualKey = 0xFE;

MemoryDisplay::HotKeys::Key HotKey(UINT modifiers, UINT virtualKey) {
  // MOD_CONTROL with and without MOD_NOREPEAT gives the same key, so the two count as one
  // combination.
  return {modifiers & ~MOD_NOREPEAT, virtualKey};
}

class MemoryHotKeyGrab final : public HotKeyGrab {
public:
  MemoryHotKeyGrab(std::shared_ptr<MemoryDisplay::HotKeys> keys, MemoryDisplay::HotKeys::Key key)
      : keys_(std::move(keys)), key_(key) {}
  ~MemoryHotKeyGrab() override {
    // Waits for a press in progress, since PressHotKey runs the callback under this mutex. Once
    // the entry is erased, no later press can find it.
    std::lock_guard lock(keys_->mutex);
    keys_->grabs.erase(key_);
  }

private:
  std::shared_ptr<MemoryDisplay::HotKeys> keys_;
  MemoryDisplay::HotKeys::Key key_;
};

} // namespace

MemoryDisplay::MemoryDisplay(std::int32_t width, std::int32_t height, int depth)
    : format_(PixelFormat::ForDepth(depth)), hotKeys_(std::make_shared<HotKeys>()) {
  if (format_.Palettized()) {
    auto standard = StandardPalette(format_.bitsPerPixel);
    palette_.assign(standard.begin(), standard.end());
  }
  // Comes after the format is set, because the stride depends on its bits per pixel.
  Resize(width, height);
}

Size MemoryDisplay::ScreenSize() {
  return {width_, height_};
}

void MemoryDisplay::Resize(std::int32_t width, std::int32_t height) {
  width_ = std::max(width, 0);
  height_ = std::max(height, 0);
  stride_ = win32::DibStride(width_, format_.bitsPerPixel);
  // Each resize clears the whole screen to zero; nothing of the old picture is kept.
  pixels_.assign(stride_ * std::size_t(height_), 0);
}

void MemoryDisplay::SetPixel(std::int32_t x, std::int32_t y, RGBQUAD color) {
  // The coordinates are not checked: x and y must lie on the screen.
  WritePixel(Row(y), x, format_.bitsPerPixel, FromColor(color, format_, palette_));
}

void MemoryDisplay::Grab(TPoint origin, const Surface& target) {
  if (failGrabs_)
    throw Error("screen grab failed (memory display set to fail)");
  if (!(target.format == format_))
    throw Error("screen grab into a bitmap of another pixel format");
  if (target.palette && format_.Palettized())
    *target.palette = palette_;
  std::int32_t left = std::max(origin.X, 0);
  std::int32_t top = std::max(origin.Y, 0);
  std::int32_t right = std::min<std::int64_t>(std::int64_t(origin.X) + target.width, width_);
  std::int32_t bottom = std::min<std::int64_t>(std::int64_t(origin.Y) + target.height, height_);
  const int bpp = format_.bitsPerPixel;
  for (std::int32_t y = top; y < bottom; ++y) {
    const std::uint8_t* from = Row(y);
    std::uint8_t* to = target.bits + std::size_t(y - origin.Y) * target.stride;
    // Pixels of whole bytes are copied as a run. Smaller ones share bytes and may sit at other bit
    // positions in the surface than on the screen (with origin.X = 3, column 3 lands in column 0),
    // so they move one at a time.
    if (bpp >= 8) {
      std::memcpy(to + std::size_t(left - origin.X) * (bpp / 8),
                  from + std::size_t(left) * (bpp / 8), std::size_t(right - left) * (bpp / 8));
    } else {
      for (std::int32_t x = left; x < right; ++x)
        WritePixel(to, x - origin.X, bpp, ReadPixel(from, x, bpp));
    }
  }
}

TRect MemoryDisplay::WindowRect(HWND window) {
  auto found = windows_.find(window);
  if (found == windows_.end())
    throw Error("no window " + std::to_string(window));
  return found->second;
}

std::unique_ptr<HotKeyGrab> MemoryDisplay::GrabHotKey(UINT modifiers, UINT virtualKey,
                                                      std::function<void()> onPress) {
  if ((modifiers & ~kHotKeyModifiers) != 0 || virtualKey == 0 || virtualKey > kLastVirtualKey)
    return nullptr;
  const HotKeys::Key key = HotKey(modifiers, virtualKey);
  std::lock_guard lock(hotKeys_->mutex);
  // emplace leaves an existing entry alone, so the first grab of a combination keeps its callback
  // and a second one gets null.
  if (hotKeys_->elsewhere.contains(key) || !hotKeys_->grabs.emplace(key, std::move(onPress)).second)
    return nullptr;
  return std::make_unique<MemoryHotKeyGrab>(hotKeys_, key);
}

bool MemoryDisplay::PressHotKey(UINT modifiers, UINT virtualKey) {
  std::lock_guard lock(hotKeys_->mutex);
  auto it = hotKeys_->grabs.find(HotKey(modifiers, virtualKey));
  if (it == hotKeys_->grabs.end())
    return false;
  // Runs on the caller's thread with the mutex held, and std::mutex is not recursive: the callback
  // must not grab, release or press a hot key of this display itself.
  it->second();
  return true;
}

void MemoryDisplay::HoldElsewhere(UINT modifiers, UINT virtualKey, bool held) {
  std::lock_guard lock(hotKeys_->mutex);
  // Affects later grabs only: one already made stays and still answers PressHotKey.
  if (held)
    hotKeys_->elsewhere.insert(HotKey(modifiers, virtualKey));
  else
    hotKeys_->elsewhere.erase(HotKey(modifiers, virtualKey));
}

} // namespace display
