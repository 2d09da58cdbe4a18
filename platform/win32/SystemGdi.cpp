/*
 * Reads the desktop through GDI and user32: screen properties, pixels, cursor, windows and
 * monitors. For pixels, SectionMemory maps a block of memory and Grab makes a bitmap over that
 * same block, so a BitBlt from the screen lands where Data points; the bitmap is kept for as long
 * as the layout and picture size stay the same. For the cursor, CurrentCursor converts the
 * system's mask and colour bitmaps into one ARGB image. Device contexts and bitmaps are held by
 * small owner types, so a throw midway still releases them.
 */
#include "win32/SystemGdi.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <windows.h>

namespace winsys {

namespace {

// Reads the last error itself, so nothing that could change it may come between the failed call
// and this one.
[[noreturn]] void Fail(const char* call) {
  throw std::runtime_error(std::string(call) + " failed: error " + std::to_string(GetLastError()));
}

// The screen's device context for one scope.
class ScreenDc {
public:
  ScreenDc() : dc_(GetDC(nullptr)) {
    if (!dc_)
      Fail("GetDC of the screen");
  }
  // A context from GetDC is borrowed and is released; DeleteDC is for created ones, such as the
  // one in Section.
  ~ScreenDc() { ReleaseDC(nullptr, dc_); }
  ScreenDc(const ScreenDc&) = delete;
  ScreenDc& operator=(const ScreenDc&) = delete;
  HDC Get() const { return dc_; }

private:
  HDC dc_;
};

// A GDI object with one owner.
struct GdiObject {
  // May be null, as the colour bitmap of a monochrome cursor is.
  HGDIOBJ object;
  explicit GdiObject(HGDIOBJ o) : object(o) {}
  GdiObject(const GdiObject&) = delete;
  GdiObject& operator=(const GdiObject&) = delete;
  ~GdiObject() {
    if (object)
      DeleteObject(object);
  }
};

// A header followed by room for a colour table of 256 entries or three channel masks.
struct DibInfo {
  // BITMAPINFO declares just one colour, too little room for a table or three masks. The header
  // comes first in both, which is what lets Grab cast this to BITMAPINFO.
  BITMAPINFOHEADER header;
  RGBQUAD colors[256];
};

DibInfo MakeInfo(const DibLayout& layout, int width, int height) {
  DibInfo info{};
  info.header.biSize = sizeof info.header;
  info.header.biWidth = width;
  info.header.biHeight = -height; // top-down rows
  info.header.biPlanes = 1;
  info.header.biBitCount = static_cast<WORD>(layout.bitsPerPixel);
  info.header.biCompression = BI_RGB;
  // With BI_BITFIELDS the three masks, 12 bytes, stand where the colour table would begin. A
  // 24-bit layout takes neither branch: its channel order is fixed and it has no table.
  if (layout.bitsPerPixel == 16 || layout.bitsPerPixel == 32) {
    info.header.biCompression = BI_BITFIELDS;
    const DWORD masks[3] = {layout.redMask, layout.greenMask, layout.blueMask};
    std::copy_n(reinterpret_cast<const BYTE*>(masks), sizeof masks,
                reinterpret_cast<BYTE*>(info.colors));
  } else if (layout.bitsPerPixel <= 8) {
    // Limited to the 256 entries that `colors` can hold.
    info.header.biClrUsed = static_cast<DWORD>(std::min<std::size_t>(layout.colors.size(), 256));
    for (DWORD k = 0; k < info.header.biClrUsed; ++k)
      info.colors[k] = {layout.colors[k][0], layout.colors[k][1], layout.colors[k][2], 0};
  }
  return info;
}

// Compares the colour table too, so that a changed palette makes Grab build a new bitmap.
bool SameLayout(const DibLayout& a, const DibLayout& b) {
  return a.bitsPerPixel == b.bitsPerPixel && a.redMask == b.redMask && a.greenMask == b.greenMask &&
         a.blueMask == b.blueMask && a.colors == b.colors;
}

// Reads a bitmap as top-down 32-bit pixels.
std::vector<std::uint32_t> ReadPixels(HDC dc, HBITMAP bitmap, int width, int height) {
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  // A one-bit mask comes out as whole pixels as well: with the usual black and white table a set
  // bit reads as 0xFFFFFF and a clear one as 0, which CurrentCursor relies on.
  std::vector<std::uint32_t> pixels(std::size_t(width) * std::size_t(height));
  if (GetDIBits(dc, bitmap, 0, static_cast<UINT>(height), pixels.data(), &info, DIB_RGB_COLORS) !=
      height)
    Fail("GetDIBits of the cursor");
  return pixels;
}

std::uint32_t Premultiplied(std::uint32_t argb) {
  const std::uint32_t a = argb >> 24;
  // Adding 127 rounds to the nearest value: channel 201 at alpha 128 gives (25728 + 127) / 255 =
  // 101, where plain division would give 100.
  auto channel = [&](int shift) { return ((argb >> shift & 0xFF) * a + 127) / 255 << shift; };
  return a << 24 | channel(16) | channel(8) | channel(0);
}

} // namespace

ScreenInfo QueryScreen() {
  ScreenDc screen;
  return {GetDeviceCaps(screen.Get(), HORZRES), GetDeviceCaps(screen.Get(), VERTRES),
          GetDeviceCaps(screen.Get(), BITSPIXEL) * GetDeviceCaps(screen.Get(), PLANES)};
}

std::vector<std::array<std::uint8_t, 4>> SystemPalette(int entries) {
  ScreenDc screen;
  std::vector<PALETTEENTRY> system(static_cast<std::size_t>(entries));
  if (GetSystemPaletteEntries(screen.Get(), 0, static_cast<UINT>(entries), system.data()) == 0)
    Fail("GetSystemPaletteEntries");
  std::vector<std::array<std::uint8_t, 4>> colors;
  // PALETTEENTRY runs red, green, blue; the result is turned round to the order of a DIB colour
  // table.
  for (const PALETTEENTRY& e : system)
    colors.push_back({e.peBlue, e.peGreen, e.peRed, 0});
  return colors;
}

struct SectionMemory::Section {
  DibLayout layout;
  int width = 0;
  int height = 0;
  HDC dc = nullptr;
  HBITMAP bitmap = nullptr;
  HGDIOBJ replaced = nullptr;

  Section() = default;
  Section(const Section&) = delete;
  Section& operator=(const Section&) = delete;
  // The order matters: a bitmap cannot be deleted while it is selected into a context, so the
  // replaced one goes back first. The checks allow for a Section that was only partly built.
  ~Section() {
    if (dc) {
      SelectObject(dc, replaced);
      DeleteDC(dc);
    }
    if (bitmap)
      DeleteObject(bitmap);
  }
};

SectionMemory::SectionMemory(std::size_t size) : size_(size) {
  // A mapping over the paging file cannot have size zero, so an empty request still maps one byte,
  // while Size goes on returning 0.
  const auto bytes = static_cast<std::uint64_t>(std::max<std::size_t>(size, 1));
  mapping_ =
      CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE,
                         static_cast<DWORD>(bytes >> 32), static_cast<DWORD>(bytes), nullptr);
  if (!mapping_)
    Fail("CreateFileMapping of a bitmap's memory");
  data_ = static_cast<std::uint8_t*>(MapViewOfFile(mapping_, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  if (!data_) {
    // The destructor does not run when a constructor throws, so the mapping is closed here; the
    // error is saved around CloseHandle so that Fail reports the one from MapViewOfFile.
    const DWORD error = GetLastError();
    CloseHandle(mapping_);
    SetLastError(error);
    Fail("MapViewOfFile of a bitmap's memory");
  }
}

SectionMemory::~SectionMemory() {
  // The bitmap uses the mapping, so it goes before the view and the handle.
  section_.reset();
  UnmapViewOfFile(data_);
  CloseHandle(mapping_);
}

void SectionMemory::Grab(const DibLayout& layout, int pictureWidth, int pictureHeight, int x, int y,
                         int dx, int dy, int width, int height) {
  ScreenDc screen;
  // Rebuilds only on a change of size or layout; repeated grabs of one picture, even of different
  // rectangles, reuse the bitmap.
  if (!section_ || section_->width != pictureWidth || section_->height != pictureHeight ||
      !SameLayout(section_->layout, layout)) {
    section_.reset();
    // Held locally until complete: if a step throws, its destructor frees what was made and
    // `section_` stays empty, so the next Grab starts afresh.
    auto made = std::make_unique<Section>();
    made->layout = layout;
    made->width = pictureWidth;
    made->height = pictureHeight;
    DibInfo info = MakeInfo(layout, pictureWidth, pictureHeight);
    void* bits = nullptr;
    // Offset 0 in the mapping is the first byte of `data_`, so `bits`, a second view of the same
    // memory, is not needed. DIB rows are padded to 4 bytes: at 24 bits, 5 pixels take 16 bytes,
    // not 15.
    made->bitmap = CreateDIBSection(screen.Get(), reinterpret_cast<BITMAPINFO*>(&info),
                                    DIB_RGB_COLORS, &bits, mapping_, 0);
    if (!made->bitmap)
      Fail("CreateDIBSection over a bitmap's memory");
    made->dc = CreateCompatibleDC(screen.Get());
    if (!made->dc)
      Fail("CreateCompatibleDC");
    made->replaced = SelectObject(made->dc, made->bitmap);
    section_ = std::move(made);
  }
  // CAPTUREBLT takes in layered windows, which a plain copy may leave out.
  if (!BitBlt(section_->dc, dx, dy, width, height, screen.Get(), x, y, SRCCOPY | CAPTUREBLT))
    Fail("BitBlt from the screen");
  // GDI may batch its drawing; without the flush a caller could read the memory before the pixels
  // have arrived.
  GdiFlush();
}

PointerPoint PointerPosition() {
  POINT point{};
  if (!GetCursorPos(&point))
    Fail("GetCursorPos");
  return {point.x, point.y};
}

std::optional<CursorShape> CurrentCursor() {
  CURSORINFO cursor{};
  cursor.cbSize = sizeof cursor;
  if (!GetCursorInfo(&cursor))
    Fail("GetCursorInfo");
  if (!(cursor.flags & CURSOR_SHOWING) || !cursor.hCursor)
    return std::nullopt;
  ICONINFO icon{};
  if (!GetIconInfo(cursor.hCursor, &icon)) {
    // Under Wine another process's cursor cannot be read: then none is drawn.
    if (GetLastError() == ERROR_INVALID_CURSOR_HANDLE)
      return std::nullopt;
    Fail("GetIconInfo");
  }
  // GetIconInfo makes new bitmaps that the caller has to delete; these owners do so on each way
  // out, the throws below included.
  GdiObject mask(icon.hbmMask), color(icon.hbmColor);
  BITMAP maskInfo{};
  if (!icon.hbmMask || !GetObjectW(icon.hbmMask, sizeof maskInfo, &maskInfo))
    Fail("GetObject of the cursor's mask");
  CursorShape shape;
  shape.width = maskInfo.bmWidth;
  // A monochrome cursor's mask holds the AND mask above the XOR mask.
  shape.height = icon.hbmColor ? maskInfo.bmHeight : maskInfo.bmHeight / 2;
  shape.hotX = static_cast<int>(icon.xHotspot);
  shape.hotY = static_cast<int>(icon.yHotspot);
  ScreenDc screen;
  // Reads the full mask height, which for a monochrome cursor covers both halves: a 32 x 64 mask
  // describes a 32 x 32 cursor.
  const std::vector<std::uint32_t> masks =
      ReadPixels(screen.Get(), icon.hbmMask, shape.width, maskInfo.bmHeight);
  const std::size_t count = std::size_t(shape.width) * std::size_t(shape.height);
  shape.argb.resize(count);
  if (icon.hbmColor) {
    const std::vector<std::uint32_t> colors =
        ReadPixels(screen.Get(), icon.hbmColor, shape.width, shape.height);
    // Colour cursors without an alpha channel read as alpha 0 throughout. Taken literally that
    // would make them invisible, so the mask decides instead.
    const bool hasAlpha =
        std::any_of(colors.begin(), colors.end(), [](std::uint32_t c) { return c >> 24 != 0; });
    for (std::size_t k = 0; k < count; ++k) {
      // Only a masked pixel that is also black vanishes. A masked pixel with a colour would invert
      // the screen, which ARGB cannot express, so it is drawn opaque in that colour.
      const bool transparent = (masks[k] & 0xFFFFFF) != 0 && (colors[k] & 0xFFFFFF) == 0;
      shape.argb[k] = hasAlpha      ? Premultiplied(colors[k])
                      : transparent ? 0
                                    : 0xFF000000 | colors[k];
    }
  } else {
    // AND 1 and XOR 0 is transparent; an inverting pixel (both 1) is drawn black.
    for (std::size_t k = 0; k < count; ++k) {
      const bool andBit = (masks[k] & 0xFFFFFF) != 0;
      // The XOR half starts `count` pixels in: for 32 x 32, pixel 5 has its AND bit at 5 and its
      // XOR bit at 1029.
      const bool xorBit = (masks[k + count] & 0xFFFFFF) != 0;
      shape.argb[k] = andBit && !xorBit ? 0 : !andBit && xorBit ? 0xFFFFFFFF : 0xFF000000;
    }
  }
  return shape;
}

std::optional<std::array<int, 4>> WindowRectangle(std::uintptr_t window) {
  HWND handle = reinterpret_cast<HWND>(window);
  RECT rect{};
  if (!IsWindow(handle) || !GetWindowRect(handle, &rect))
    return std::nullopt;
  return std::array<int, 4>{rect.left, rect.top, rect.right, rect.bottom};
}

std::array<int, 4> VirtualScreen() {
  // Can be negative, when a monitor lies left of or above the primary one: left -1920 with width
  // 3840 gives right 1920.
  const int left = GetSystemMetrics(SM_XVIRTUALSCREEN);
  const int top = GetSystemMetrics(SM_YVIRTUALSCREEN);
  const int width = GetSystemMetrics(SM_CXVIRTUALSCREEN);
  const int height = GetSystemMetrics(SM_CYVIRTUALSCREEN);
  if (width <= 0 || height <= 0)
    throw std::runtime_error("GetSystemMetrics gave no virtual screen");
  return {left, top, left + width, top + height};
}

std::vector<MonitorArea> Monitors() {
  std::vector<MonitorArea> monitors;
  // Captures nothing, so that it converts to the plain callback the system wants; the vector
  // travels through the LPARAM instead.
  auto add = [](HMONITOR monitor, HDC, LPRECT, LPARAM data) -> BOOL {
    MONITORINFOEXA info{};
    info.cbSize = sizeof info;
    if (GetMonitorInfoA(monitor, &info)) {
      const RECT& r = info.rcMonitor;
      reinterpret_cast<std::vector<MonitorArea>*>(data)->push_back(
          {info.szDevice,
           {r.left, r.top, r.right, r.bottom},
           (info.dwFlags & MONITORINFOF_PRIMARY) != 0});
    }
    // Goes on with the enumeration even when a monitor gave no information; that one is left out.
    return TRUE;
  };
  // Calls back before it returns, so passing the address of a local is sound.
  EnumDisplayMonitors(nullptr, nullptr, add, reinterpret_cast<LPARAM>(&monitors));
  return monitors;
}

} // namespace winsys
