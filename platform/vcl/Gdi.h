// The GDI operations that convert bitmaps into device-independent bitmaps, over TBitmap. They
// keep the Win32 names, arguments and results, so that the code calling them reads the same on
// Windows, where the system supplies them.
#pragma once

#include "win32/Windows.h"

#include <vector>

namespace vcl {

// A logical palette. Its address is its handle: `HPALETTE h = &palette;`.
struct LogicalPalette : HPALETTE__ {
  std::vector<RGBQUAD> colors;
};

// An information context for a device: "DISPLAY" is the process's display. Free with DeleteDC.
HDC CreateICA(const char* driver, const char* device, const char* port, const void* initData);
BOOL DeleteDC(HDC dc);
// PLANES (1) or BITSPIXEL (the display's storage bits per pixel) of the context's device.
int GetDeviceCaps(HDC dc, int index);

// Fills a BITMAP record (size >= 24) for a bitmap handle; 0 for a null handle or a short record.
int GetObject(HBITMAP bitmap, int size, void* record);

// The window that has the keyboard focus in the calling thread, or 0.
HWND GetFocus();
// A device context for the window (the screen's for 0); give it back with ReleaseDC.
HDC GetDC(HWND window);
int ReleaseDC(HWND window, HDC dc);
// Selects a palette into the device context and returns the one it replaces (or nullptr).
HPALETTE SelectPalette(HDC dc, HPALETTE palette, BOOL forceBackground);
UINT RealizePalette(HDC dc);

// Converts `lines` rows of the bitmap, from DIB scan line `start`, into `bits` in the layout the
// header at `info` describes (1, 4, 8 or 24 bits, BI_RGB, rows padded to 32 bits; bottom-up when
// biHeight is positive), and fills the colour table after the header for 8 bits or less. The
// header's size must be the bitmap's. Colour tables: the palette selected into `dc` when there
// is one; else the bitmap's own when it has the same number of bits; else the fixed palette of
// that size. Pixels map to the nearest colour of the table. Returns the rows converted, or 0.
int GetDIBits(HDC dc, HBITMAP bitmap, UINT start, UINT lines, void* bits, BITMAPINFO* info,
              UINT usage);

} // namespace vcl
