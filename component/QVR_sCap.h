// Copies of what the screen shows: a rectangle, the whole screen, a control, a window, and the
// whole screen with the mouse cursor painted in.
#pragma once

#include "display/Display.h"
#include "vcl/Controls.h"
#include "vcl/Graphics.h"
#include "win32/Windows.h"

#include <memory>
#include <optional>

namespace QVR_sCap {

// A new bitmap of Right - Left by Bottom - Top pixels (0 when negative) holding the screen's
// pixels in the rectangle; parts outside the desktop are black.
std::unique_ptr<vcl::TBitmap> CaptureScreenRect(const TRect& ARect);
std::unique_ptr<vcl::TBitmap> CaptureScreen();
// The control's client area, and its bounds, as they show on the screen.
std::unique_ptr<vcl::TBitmap> CaptureClientImage(const vcl::TControl& Control);
std::unique_ptr<vcl::TBitmap> CaptureControlImage(const vcl::TControl& Control);
// The window's rectangle with its frame.
std::unique_ptr<vcl::TBitmap> CaptureWindowImage(HWND Wnd);

// Paints the screen into Holder, the recorder's holder bitmap (QVR_AVI::bmHolder), keeping its
// size, with the cursor drawn over it: its hot spot on the pointer, at full size, blended through
// its alpha and clipped at the screen's edges. Returns Holder, which stays the caller's. Throws
// when there is no holder (no recording is open).
vcl::TBitmap* CaptureMouseCursor(vcl::TBitmap* Holder);
vcl::TBitmap* CaptureScreenWithMouse(vcl::TBitmap* Holder);

// Paints the cursor, as CaptureMouseCursor does, into a grab of the screen rectangle whose
// top-left corner is Origin (the grab's pixel (0, 0) is the screen's pixel Origin), clipped at
// the grab's and the desktop's edges.
void PaintMouseCursor(vcl::TBitmap& Grab, TPoint Origin);

// The cursor as PaintMouseCursor finds it, taken once: for painting into several grabs that are
// parts of one picture.
struct MouseCursor {
  display::CursorImage image;
  TPoint pointer;
  TRect desktop; // what grabs reach, as display::Display::Desktop gives it
};
// The current cursor, or nothing when the pointer shows none.
std::optional<MouseCursor> TakeMouseCursor();
void PaintMouseCursor(vcl::TBitmap& Grab, TPoint Origin, const MouseCursor& Cursor);
// The same into the grab's rows [Top, Bottom) only: those grabbed again, in a grab whose other
// rows have the cursor already.
void PaintMouseCursor(vcl::TBitmap& Grab, TPoint Origin, const MouseCursor& Cursor,
                      std::int32_t Top, std::int32_t Bottom);

// Grabs the screen rectangle of Holder's size whose top-left corner is Origin (the whole screen
// when Holder has the screen's size) into Holder, a device bitmap, with the cursor painted in
// when asked, and converts it into a DIB as QVR_DIB::InternalGetDIB does. Each band of rows is
// converted as soon as the display has copied it, while the display copies the next; the rows
// under the cursor wait until it is painted. Parts outside the desktop keep Holder's pixels.
void CaptureScreenDIB(vcl::TBitmap& Holder, bool WithCursor, void* BitmapInfo, void* Bits,
                      std::int32_t Colors, TPoint Origin = {0, 0});
// As CaptureScreenDIB with the cursor, painting `Cursor` as TakeMouseCursor took it.
void CaptureScreenDIB(vcl::TBitmap& Holder, const std::optional<MouseCursor>& Cursor,
                      void* BitmapInfo, void* Bits, std::int32_t Colors, TPoint Origin);

} // namespace QVR_sCap
