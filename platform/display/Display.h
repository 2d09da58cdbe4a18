// The desktop as the recorder sees it: the primary screen's size and pixel format, copies of its
// pixels, the pointer and the current cursor image, and the rectangles of top-level windows, as
// far as the desktop tells them (Capabilities). One backend serves a process, chosen on first use:
// a Wayland compositor with screencopy, a desktop's screen-cast portal, an X server, the Windows
// desktop, or one a program installs explicitly.
#pragma once

#include "display/PixelFormat.h"
#include "win32/Exceptions.h"
#include "win32/Windows.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace display {

// A request to the display failed; the message names the request and the display's error.
class Error : public vcl::EPlatformError {
public:
  using vcl::EPlatformError::EPlatformError;
};

// Memory holding a bitmap's pixels. A backend may hand out memory that it can copy the screen
// into directly (a shared memory segment).
class PixelStore {
public:
  virtual ~PixelStore() = default;
  virtual std::uint8_t* Data() = 0;
  virtual std::size_t Size() const = 0;
};

// Zero-filled memory of the process's own.
class HeapStore final : public PixelStore {
public:
  explicit HeapStore(std::size_t size);
  std::uint8_t* Data() override { return data_.get(); }
  std::size_t Size() const override { return size_; }

private:
  struct Free {
    void operator()(std::uint8_t* data) const;
  };
  std::unique_ptr<std::uint8_t, Free> data_;
  std::size_t size_;
};

// Pixels to copy the screen into: top-down rows of win32::DibStride(width, bitsPerPixel) bytes.
struct Surface {
  PixelFormat format;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::size_t stride = 0;
  std::uint8_t* bits = nullptr;
  PixelStore* store = nullptr;             // the memory behind bits, when the caller has one
  std::vector<RGBQUAD>* palette = nullptr; // receives the colour map, for palettized formats
  // Asks a desktop that draws the pointer into grabs (Capabilities::cursorInGrab) to do so. The
  // others leave the cursor out; their callers paint it.
  bool cursor = false;
};

// The current cursor: premultiplied ARGB pixels, row by row, and the hot spot inside them.
struct CursorImage {
  std::int32_t width = 0;
  std::int32_t height = 0;
  TPoint hotSpot;
  std::vector<std::uint32_t> argb;
};

struct Size {
  std::int32_t width = 0;
  std::int32_t height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

// A monitor of the desktop: the name the desktop gives it (an output such as "DP-1" on X11 and
// Wayland, a device such as "\\.\DISPLAY1" on Windows) and its rectangle on the screen.
struct Monitor {
  std::string name;
  TRect rect;
  bool primary = false;
};

// The modifier flags that a hot key may carry.
inline constexpr UINT kHotKeyModifiers = MOD_ALT | MOD_CONTROL | MOD_SHIFT | MOD_WIN | MOD_NOREPEAT;

// A key combination held for the whole desktop; destroying it gives the combination back. Once
// the destructor has returned, the press callback is not running and never runs again.
class HotKeyGrab {
public:
  virtual ~HotKeyGrab() = default;
};

// A grab sent to the display whose pixels may still be on their way (StartGrab). Destroyed before
// Wait, it forgets the answer; the surface must stay until the display has written it all the
// same, which it has once a later grab of the same display has been waited for.
class PendingGrab {
public:
  virtual ~PendingGrab() = default;
  // Returns once the surface holds the pixels; throws Error as Grab does. Called once.
  virtual void Wait() = 0;
};

// The screen kept still: no other program draws on it until the hold is destroyed (HoldStill).
class ScreenHold {
public:
  virtual ~ScreenHold() = default;
};

// How a grab gets its picture: copied when asked for, or the desktop's next frame, which the grab
// waits for (a compositor's): a caller of the latter grabs a picture in one request rather than
// band by band.
enum class Frames { onRequest, onArrival };

// What a desktop tells a program and what it lets it do, for a caller to read once and branch on
// rather than try. A caller leaves alone the functions of what the desktop lacks; called anyway,
// PointerPosition, WindowRect and SelectArea throw Error saying why, Cursor and Changes give
// nothing and GrabHotKey gives null.
struct Capabilities {
  bool pointerPosition = true; // PointerPosition
  bool cursorImage = true;     // Cursor; where not, nothing is known of the cursor
  bool windowRects = true;     // WindowRect
  bool changes = false;        // Changes, from the desktop's own notifications
  Frames frames = Frames::onRequest;
  bool cursorInGrab = false; // the desktop draws the pointer into grabs that ask (Surface::cursor)
  // Why this desktop lets no program hold keys for the whole desktop (GrabHotKey), or choose an
  // area with the mouse (SelectArea), for a caller to tell its user; empty where it can.
  std::string hotKeysRefused;
  std::string selectionRefused;

  friend bool operator==(const Capabilities&, const Capabilities&) = default;
};

class Display {
public:
  virtual ~Display() = default;

  virtual Size ScreenSize() = 0;
  virtual PixelFormat Format() = 0;
  // The colour map of a palettized screen (2^depth entries); empty for true colour.
  virtual std::vector<RGBQUAD> Palette() = 0;
  // Memory for the pixels of a bitmap in the screen's format; zero-filled.
  virtual std::unique_ptr<PixelStore> Allocate(std::size_t size);
  // The rectangle that grabs reach: every monitor of the desktop. The screen, at 0,0, where the
  // screen is the whole desktop; on Windows, whose screen is the primary monitor, the virtual
  // screen around every monitor, which may reach left of and above the screen.
  virtual TRect Desktop();
  // Copies the desktop's rectangle of the surface's size whose top-left corner is `origin` into
  // the surface. Parts outside the desktop are left as they were. The surface must have the
  // screen's format. Throws Error when the copy fails.
  virtual void Grab(TPoint origin, const Surface& target) = 0;
  // As Grab, calling `rowsDone(n)` each time the top n rows of the surface hold their pixels, n
  // growing to the surface's height: work on the first rows can start while the display copies
  // the next. The default grabs every row, then calls once.
  virtual void GrabRows(TPoint origin, const Surface& target,
                        const std::function<void(std::int32_t)>& rowsDone);
  // As Grab, but returns as soon as the request is on its way where the display copies while the
  // caller works on (an X server into shared memory): the surface holds the pixels once the
  // pending grab's Wait returns. The default grabs before it returns.
  virtual std::unique_ptr<PendingGrab> StartGrab(TPoint origin, const Surface& target);
  // Keeps every other program from drawing on the screen until the hold is destroyed, so that
  // grabs made one after another show the screen at one moment; null where the desktop lets no
  // program do so. The desktop stands still for its user meanwhile: a caller holds it only while
  // it grabs. The default holds nothing.
  virtual std::unique_ptr<ScreenHold> HoldStill();
  // What this desktop tells and lets a program do; throws Error when the desktop cannot be
  // reached. The default: everything but the changes, in frames on request, with no area chosen
  // with the mouse.
  virtual display::Capabilities Capabilities();
  // The desktop's monitors in the desktop's order. The default: one monitor, the whole desktop,
  // named "screen".
  virtual std::vector<Monitor> Monitors();
  // The parts of the screen that may have changed since the previous call, known from the
  // display's own notifications (asking it nothing) where Capabilities says it has them; nothing
  // where the display cannot tell, so that any part may have changed. The first call starts the
  // watching and gives nothing. A part given may change again, unreported, until the caller's
  // next request that waits for the display (a grab, the pointer's place): a caller grabs the
  // parts it was given that it records after the call, and sees such a change there. The
  // default cannot tell.
  virtual std::optional<std::vector<TRect>> Changes() { return std::nullopt; }
  // The pointer's place on the screen, where Capabilities says the desktop tells it.
  virtual TPoint PointerPosition() = 0;
  // The current cursor, or nothing when the pointer shows none, where Capabilities says the
  // desktop gives its image; nothing where it does not.
  virtual std::optional<CursorImage> Cursor() = 0;
  // The rectangle of the window with its frame, in screen coordinates, where Capabilities says
  // the desktop tells it. Throws Error for a window that does not exist.
  virtual TRect WindowRect(HWND window) = 0;
  // Holds the combination of the MOD_* flags `modifiers` (MOD_NOREPEAT is accepted and is how
  // every grab behaves) and the virtual key `virtualKey` for the whole desktop, whatever the
  // state of Caps Lock, Num Lock and Scroll Lock. `onPress` runs once for each press (a key held
  // down and repeating is one press), on a thread of the backend's: it must only post. Returns
  // null when the combination cannot be had: another program holds it, an earlier grab of this
  // process holds it, this keyboard has no such key, or `modifiers` has unknown bits; always where
  // the desktop lets no program hold keys (Capabilities::hotKeysRefused). The default refuses
  // every combination.
  virtual std::unique_ptr<HotKeyGrab> GrabHotKey(UINT modifiers, UINT virtualKey,
                                                 std::function<void()> onPress);
  // Lets the user drag a rectangle on the screen with the mouse, the band shown while dragging;
  // Escape cancels. Where the desktop tells where windows are (X11), a click chooses the window
  // under the pointer with its frame; elsewhere a click, like any drag without width or height,
  // chooses nothing and the user drags again. Returns the rectangle in screen coordinates (never
  // empty), or nothing when the user cancelled; everything shown is gone by then. Throws Error
  // when the desktop refuses (Capabilities::selectionRefused) or a request to it fails. Waits for
  // the user as long as the user takes. The default refuses.
  virtual std::optional<TRect> SelectArea();
};

// The system's own desktop: on Windows through GDI; elsewhere the Wayland compositor of
// $WAYLAND_DISPLAY when it offers screencopy, else the desktop's screen-cast portal, else the X
// server of $DISPLAY (QVR_BACKEND=wayland, portal or x11 chooses one). Throws Error when there is
// none.
std::unique_ptr<Display> OpenSystemDisplay();
#ifndef _WIN32
// One backend of the system's desktop, as OpenSystemDisplay opens it: the X server `name` (":1"),
// the Wayland compositor `name` (a WAYLAND_DISPLAY value), the desktop's screen-cast portal.
// Throws Error when it cannot be had, or the build leaves it out.
std::unique_ptr<Display> OpenX11Display(const std::string& name);
std::unique_ptr<Display> OpenWaylandDisplay(const std::string& name);
std::unique_ptr<Display> OpenPortalDisplay();
#endif
// The process's display: the installed one, or else the system's, made on first use. Throws
// Error when there is neither.
Display& Current();
// Makes `display` the process's display from now on, in place of any earlier one.
void Install(std::unique_ptr<Display> display);

} // namespace display
