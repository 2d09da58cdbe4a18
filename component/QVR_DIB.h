// Device-independent bitmaps of screen grabs, in a depth chosen by a colour mode, and the
// four-character codes of AVI headers.
//
// Colour mode: 0 keeps the bitmap's depth (above 8 bits it becomes 24), 2 gives 1 bit, 16 gives
// 4 bits and 256 gives 8 bits per pixel.
#pragma once

#include "win32/Windows.h"

#include <cstdint>
#include <string>

namespace QVR_DIB {

// The first four characters of the name, the first in the lowest byte, padded with blanks.
DWORD FourCC(std::string Name);

// Fills the header for the bitmap in the colour mode. Rows are one byte per pixel for 8 bits or
// less in biSizeImage, whatever the bit count: that figure sizes the frame buffers.
void InitializeBitmapInfoHeader(HBITMAP Bitmap, BITMAPINFOHEADER& BI, std::int32_t Colors);

// The sizes of the header buffer (header and colour table) and of the pixel buffer.
void InternalGetDIBSizes(HBITMAP Bitmap, std::int32_t& InfoHeaderSize, DWORD& ImageSize,
                         std::int32_t Colors);

// Converts the bitmap into the header buffer and the pixel buffer, which must be at least the
// sizes InternalGetDIBSizes gives. True when at least one row was converted.
bool InternalGetDIB(HBITMAP Bitmap, HPALETTE Palette, void* BitmapInfo, void* Bits,
                    std::int32_t Colors);
// The same for the bitmap's rows [Top, Bottom), counted from the top: they go to their places in
// Bits, which holds the whole picture. True when at least one row was converted.
bool InternalGetDIBRows(HBITMAP Bitmap, HPALETTE Palette, void* BitmapInfo, void* Bits,
                        std::int32_t Colors, std::int32_t Top, std::int32_t Bottom);

} // namespace QVR_DIB
