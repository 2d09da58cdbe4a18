// Reading back the DIB of a grab, for the capture tests.
#pragma once

#include "QVR_DIB.h"
#include "display/PixelFormat.h"
#include "vcl/Graphics.h"
#include "win32/DibStride.h"

#include <cstring>
#include <vector>

namespace qvrtest {

// Converts the bitmap on construction and keeps header, colour table and bits apart, so tests can
// compare each separately.
struct Dib {
  BITMAPINFOHEADER header{};
  std::vector<RGBQUAD> table;
  std::vector<std::uint8_t> bits;

  Dib(vcl::TBitmap& bitmap, std::int32_t colors) {
    std::int32_t infoSize = 0;
    DWORD imageSize = 0;
    QVR_DIB::InternalGetDIBSizes(bitmap.Handle(), infoSize, imageSize, colors);
    std::vector<std::uint8_t> info(static_cast<std::size_t>(infoSize));
    bits.resize(imageSize);
    QVR_DIB::InternalGetDIB(bitmap.Handle(), nullptr, info.data(), bits.data(), colors);
    std::memcpy(&header, info.data(), sizeof header);
    // Whatever follows the header is the colour table, which may be empty.
    table.resize((info.size() - sizeof header) / sizeof(RGBQUAD));
    if (!table.empty())
      std::memcpy(table.data(), info.data() + sizeof header, table.size() * sizeof(RGBQUAD));
  }

  // The raw DIB value at (x, y), y counted from the top.
  std::uint32_t Raw(int x, int y) const {
    // Rows are stored bottom up: with a height of 9, y = 0 reads stored row 8.
    std::size_t stride = win32::DibStride(header.biWidth, header.biBitCount);
    return display::ReadPixel(bits.data() + std::size_t(header.biHeight - 1 - y) * stride, x,
                              header.biBitCount);
  }
  RGBQUAD At(int x, int y) const {
    // At 24 bits the low byte is blue, matching RGBQUAD's order; otherwise the value is an index,
    // and table.at throws if it lies past the table.
    std::uint32_t v = Raw(x, y);
    if (header.biBitCount == 24)
      return RGBQUAD{BYTE(v), BYTE(v >> 8), BYTE(v >> 16), 0};
    return table.at(v);
  }
};

} // namespace qvrtest
