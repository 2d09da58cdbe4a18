/*
 * Copies screen pixels into bitmaps through the current display. The functions for the screen, a
 * control or a window work out a screen rectangle and hand it to CaptureScreenRect, which returns
 * a new bitmap. The cursor paths fill a bitmap the caller owns: TakeMouseCursor takes a snapshot,
 * PaintMouseCursor turns it into a position and a clip, and DrawCursor blends it in. A cursor must
 * be painted after the pixels under it are grabbed, or the grab would overwrite it; GrabDIB keeps
 * that order band by band while it converts finished rows into the DIB.
 */
#include "QVR_sCap.h"

#include "QVR_DIB.h"
#include "display/Display.h"
#include "vcl/Screen.h"
#include "vcl/SysUtils.h"
#include "vcl/Units.h"

#include <algorithm>

namespace QVR_sCap {

namespace {

TRect RectOfSize(TPoint origin, std::int32_t width, std::int32_t height) {
  return {origin.X, origin.Y, origin.X + width, origin.Y + height};
}

// Blends the premultiplied cursor over the bitmap with its top-left corner at `at`, inside
// `clip` (bitmap coordinates).
void DrawCursor(vcl::TBitmap& bitmap, const display::CursorImage& cursor, TPoint at, TRect clip) {
  const display::PixelFormat& format = bitmap.Format();
  const std::vector<RGBQUAD>& palette = bitmap.Palette();
  // Clamping to the cursor's own corner as well as to the clip keeps y - at.Y and x - at.X inside
  // the image. When the two do not overlap, a loop's start is not below its end and nothing is
  // drawn.
  std::int32_t left = std::max(at.X, clip.Left);
  std::int32_t top = std::max(at.Y, clip.Top);
  std::int32_t right = std::min(at.X + cursor.width, clip.Right);
  std::int32_t bottom = std::min(at.Y + cursor.height, clip.Bottom);
  for (std::int32_t y = top; y < bottom; ++y) {
    std::uint8_t* row = bitmap.ScanLine(y);
    const std::uint32_t* source = &cursor.argb[std::size_t(y - at.Y) * std::size_t(cursor.width)];
    for (std::int32_t x = left; x < right; ++x) {
      std::uint32_t argb = source[x - at.X];
      std::uint32_t alpha = argb >> 24;
      if (alpha == 0)
        continue;
      // Going through the bitmap's format and palette lets the blend work on 8-bit channels
      // whatever the pixel depth.
      RGBQUAD under =
          display::ToColor(display::ReadPixel(row, x, format.bitsPerPixel), format, palette);
      auto Blend = [&](std::uint32_t cursorChannel, BYTE screenChannel) {
        // The cursor channel already carries its alpha, so only the screen's share is scaled; 127
        // rounds to nearest. With alpha 128, cursor 64 and screen 200: 64 + (200 * 127 + 127) /
        // 255 = 164. The cap stops a sum above 255 from wrapping in the byte.
        return BYTE(std::min<std::uint32_t>(255, cursorChannel +
                                                     (screenChannel * (255 - alpha) + 127) / 255));
      };
      RGBQUAD blended{Blend(argb & 0xFF, under.rgbBlue), Blend(argb >> 8 & 0xFF, under.rgbGreen),
                      Blend(argb >> 16 & 0xFF, under.rgbRed), 0};
      display::WritePixel(row, x, format.bitsPerPixel,
                          display::FromColor(blended, format, palette));
    }
  }
}

// Grabs into the holder and converts band by band: CaptureScreenDIB.
void GrabDIB(vcl::TBitmap& Holder, const std::optional<MouseCursor>& cursor, bool WithCursor,
             void* BitmapInfo, void* Bits, std::int32_t Colors, TPoint Origin);

} // namespace

std::unique_ptr<vcl::TBitmap> CaptureScreenRect(const TRect& ARect) {
  const TRect rect = ARect;
  auto bitmap = std::make_unique<vcl::TBitmap>();
  bitmap->SetWidth(rect.Right - rect.Left);
  bitmap->SetHeight(rect.Bottom - rect.Top);
  if (bitmap->Width() > 0 && bitmap->Height() > 0)
    display::Current().Grab({rect.Left, rect.Top}, bitmap->Surface());
  return bitmap;
}

std::unique_ptr<vcl::TBitmap> CaptureScreen() {
  return CaptureScreenRect({0, 0, vcl::Screen.Width(), vcl::Screen.Height()});
}

std::unique_ptr<vcl::TBitmap> CaptureClientImage(const vcl::TControl& Control) {
  return CaptureScreenRect(
      RectOfSize(Control.ClientOrigin(), Control.ClientWidth(), Control.ClientHeight()));
}

std::unique_ptr<vcl::TBitmap> CaptureControlImage(const vcl::TControl& Control) {
  // Left and Top count from the parent's client area, hence the conversion; without a parent they
  // are used as screen coordinates.
  TPoint origin{Control.Left(), Control.Top()};
  if (const vcl::TControl* parent = Control.Parent())
    origin = parent->ClientToScreen(origin);
  return CaptureScreenRect(RectOfSize(origin, Control.Width(), Control.Height()));
}

std::unique_ptr<vcl::TBitmap> CaptureWindowImage(HWND Wnd) {
  return CaptureScreenRect(display::Current().WindowRect(Wnd));
}

vcl::TBitmap* CaptureMouseCursor(vcl::TBitmap* Holder) {
  vcl::TBitmap* holder = Holder;
  if (!holder)
    throw vcl::Exception("cursor grab without a holder bitmap: no recording is open");
  display::Display& screen = display::Current();
  if (holder->PixelFormat() != vcl::TPixelFormat::pfDevice)
    holder->SetPixelFormat(vcl::TPixelFormat::pfDevice);
  if (holder->Width() == 0 || holder->Height() == 0)
    return holder;
  display::Surface surface = holder->Surface();
  surface.cursor = true;
  screen.Grab({0, 0}, surface);
  PaintMouseCursor(*holder, {0, 0});
  return holder;
}

void PaintMouseCursor(vcl::TBitmap& Grab, TPoint Origin) {
  if (auto cursor = TakeMouseCursor())
    PaintMouseCursor(Grab, Origin, *cursor);
}

std::optional<MouseCursor> TakeMouseCursor() {
  display::Display& screen = display::Current();
  const display::Capabilities can = screen.Capabilities();
  // Both are needed: an image without a position cannot be placed, nor a position without an image
  // drawn.
  if (!can.cursorImage || !can.pointerPosition)
    return std::nullopt;
  auto image = screen.Cursor();
  if (!image)
    return std::nullopt;
  return MouseCursor{std::move(*image), screen.PointerPosition(), screen.Desktop()};
}

void PaintMouseCursor(vcl::TBitmap& Grab, TPoint Origin, const MouseCursor& Cursor) {
  PaintMouseCursor(Grab, Origin, Cursor, 0, Grab.Height());
}

void PaintMouseCursor(vcl::TBitmap& Grab, TPoint Origin, const MouseCursor& Cursor,
                      std::int32_t Top, std::int32_t Bottom) {
  const TRect& desktop = Cursor.desktop;
  // The desktop's edges are moved into the grab's coordinates. With Origin.X 100, a desktop from 0
  // to 1920 and a grab 2000 wide, columns 0 to 1819 may be painted.
  TRect clip{std::max(0, desktop.Left - Origin.X), std::max({0, desktop.Top - Origin.Y, Top}),
             std::min(Grab.Width(), desktop.Right - Origin.X),
             std::min({Grab.Height(), desktop.Bottom - Origin.Y, Bottom})};
  // The hot spot, not the image's corner, lies on the pointer: pointer X 500, hot spot 4 and
  // Origin.X 100 put the left edge at 396.
  DrawCursor(Grab, Cursor.image,
             {Cursor.pointer.X - Cursor.image.hotSpot.X - Origin.X,
              Cursor.pointer.Y - Cursor.image.hotSpot.Y - Origin.Y},
             clip);
}

void CaptureScreenDIB(vcl::TBitmap& Holder, bool WithCursor, void* BitmapInfo, void* Bits,
                      std::int32_t Colors, TPoint Origin) {
  if (WithCursor)
    return CaptureScreenDIB(Holder, TakeMouseCursor(), BitmapInfo, Bits, Colors, Origin);
  GrabDIB(Holder, std::nullopt, false, BitmapInfo, Bits, Colors, Origin);
}

void CaptureScreenDIB(vcl::TBitmap& Holder, const std::optional<MouseCursor>& Cursor,
                      void* BitmapInfo, void* Bits, std::int32_t Colors, TPoint Origin) {
  GrabDIB(Holder, Cursor, true, BitmapInfo, Bits, Colors, Origin);
}

namespace {

// WithCursor only sets the surface's flag; painting depends on `cursor`, which may be empty even
// when WithCursor is true.
void GrabDIB(vcl::TBitmap& Holder, const std::optional<MouseCursor>& cursor, bool WithCursor,
             void* BitmapInfo, void* Bits, std::int32_t Colors, TPoint Origin) {
  // The rows the cursor covers until it is painted; none without a cursor.
  std::int32_t cursorTop = 0;
  std::int32_t cursorBottom = 0;
  if (cursor) {
    const std::int32_t top = cursor->pointer.Y - cursor->image.hotSpot.Y - Origin.Y;
    // A cursor cut by the top edge keeps its visible rows: top -5 and height 32 give rows 0 to 26.
    // One wholly above or below gives an empty range and holds nothing back.
    cursorTop = std::clamp(top, 0, Holder.Height());
    cursorBottom = std::clamp(top + cursor->image.height, 0, Holder.Height());
  }
  std::int32_t converted = 0;
  display::Surface surface = Holder.Surface();
  surface.cursor = WithCursor;
  display::Current().GrabRows(Origin, surface, [&](std::int32_t done) {
    // Painting waits for the cursor's last row to be copied. Emptying the range afterwards makes
    // it happen once, since a second blend would darken or thicken translucent edges.
    if (cursorBottom > cursorTop && done >= cursorBottom) {
      PaintMouseCursor(Holder, Origin, *cursor);
      cursorTop = cursorBottom = 0;
    }
    // Until then conversion stops at the cursor's first row, even if rows below are done. For a
    // cursor on rows 490 to 521, done = 512 converts up to 490; done = 576 paints, then converts
    // 490 to 575.
    const std::int32_t ready = cursorBottom > cursorTop ? std::min(done, cursorTop) : done;
    if (ready > converted) {
      QVR_DIB::InternalGetDIBRows(Holder.Handle(), nullptr, BitmapInfo, Bits, Colors, converted,
                                  ready);
      converted = ready;
    }
  });
}

} // namespace

vcl::TBitmap* CaptureScreenWithMouse(vcl::TBitmap* Holder) {
  return CaptureMouseCursor(Holder);
}

namespace {
// The unit's place among the process's units; it has no start-up or shut-down work.
const vcl::TUnit unit("QVR_sCap");
} // namespace

} // namespace QVR_sCap
