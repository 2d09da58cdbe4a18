/*
 * Converts a screen grab's bitmap into an uncompressed DIB, either whole or in a band of rows. A
 * caller first asks for the buffer sizes, then hands buffers of at least those sizes to a
 * conversion. Both steps fill the header through the same routine, so sizes and picture agree as
 * long as the bitmap and the colour mode stay the same. Nothing is kept between calls; a device
 * context is held for one conversion.
 */
#include "QVR_DIB.h"

#include "vcl/Gdi.h"
#include "vcl/Units.h"
#include "win32/DibStride.h"

#include <algorithm>
#include <cstdint>

namespace QVR_DIB {

namespace {

constexpr std::int32_t kMonochrome = 2;
constexpr std::int32_t kSixteenColors = 16;
constexpr std::int32_t kTwoHundredFiftySixColors = 256;
constexpr std::size_t kFourCCLength = 4;
constexpr std::size_t kShortStringLength = 255;

// Rounds up to a multiple of 4, as DIB rows require: 5 pixels of 3 bytes make 15 bytes and take
// 16.
constexpr DWORD AlignRow(DWORD bytes) {
  return (bytes + 3) & ~DWORD(3);
}

// Keeps the focus window's device context, and the palette it replaced, for one conversion.
class DeviceContextGuard {
public:
  explicit DeviceContextGuard(HWND window) : window_(window), dc_(vcl::GetDC(window)) {}
  ~DeviceContextGuard() {
    // The palette goes back before the context is released, while the handle is still held.
    if (oldPalette_)
      vcl::SelectPalette(dc_, oldPalette_, FALSE);
    vcl::ReleaseDC(window_, dc_);
  }
  DeviceContextGuard(const DeviceContextGuard&) = delete;
  DeviceContextGuard& operator=(const DeviceContextGuard&) = delete;

  HDC Handle() const { return dc_; }
  // Call this at most once per guard: a second call would overwrite the palette that the
  // destructor puts back.
  void Select(HPALETTE palette) {
    oldPalette_ = vcl::SelectPalette(dc_, palette, FALSE);
    vcl::RealizePalette(dc_);
  }

private:
  HWND window_;
  HDC dc_;
  HPALETTE oldPalette_ = nullptr;
};

} // namespace

DWORD FourCC(std::string Name) {
  if (Name.size() > kShortStringLength)
    Name.resize(kShortStringLength);
  DWORD code = 0;
  for (std::size_t k = 0; k < kFourCCLength; ++k) {
    // The unsigned cast keeps a byte above 0x7F from spreading its sign into the higher bytes.
    // "vids" gives 0x73646976.
    unsigned char c = k < Name.size() ? static_cast<unsigned char>(Name[k]) : ' ';
    code |= DWORD(c) << (8 * k);
  }
  return code;
}

void InitializeBitmapInfoHeader(HBITMAP Bitmap, BITMAPINFOHEADER& BI, std::int32_t Colors) {
  BITMAP bm{};
  vcl::GetObject(Bitmap, sizeof(bm), &bm);
  BI.biSize = sizeof(BITMAPINFOHEADER);
  BI.biWidth = bm.bmWidth;
  BI.biHeight = bm.bmHeight;
  switch (Colors) {
  case 0:
    BI.biBitCount = WORD(bm.bmBitsPixel * bm.bmPlanes);
    break;
  case kMonochrome:
    BI.biBitCount = 1;
    break;
  case kSixteenColors:
    BI.biBitCount = 4;
    break;
  case kTwoHundredFiftySixColors:
    BI.biBitCount = 8;
    break;
  default:
    break; // the header keeps the bit count it held
  }
  BI.biPlanes = 1;
  BI.biXPelsPerMeter = 0;
  BI.biYPelsPerMeter = 0;
  BI.biClrUsed = BI.biBitCount <= 8 ? DWORD(Colors) : 0;
  BI.biClrImportant = 0;
  BI.biCompression = BI_RGB;
  // The product is 32-bit arithmetic, as the frame buffers are sized with it.
  if (BI.biBitCount > 8) {
    // In mode 0 a 16-bit or 32-bit bitmap ends up here as 24 bits: a row of 10 pixels takes 30
    // bytes, aligned to 32.
    BI.biBitCount = 24;
    BI.biSizeImage = AlignRow(3 * DWORD(BI.biWidth)) * DWORD(BI.biHeight);
  } else {
    BI.biSizeImage = AlignRow(DWORD(BI.biWidth)) * DWORD(BI.biHeight);
  }
}

void InternalGetDIBSizes(HBITMAP Bitmap, std::int32_t& InfoHeaderSize, DWORD& ImageSize,
                         std::int32_t Colors) {
  BITMAPINFOHEADER BI{}; // a mode outside 0, 2, 16 and 256 leaves the bit count at 0
  InitializeBitmapInfoHeader(Bitmap, BI, Colors);
  // No colour table at 24 bits. At 8 bits there are 256 entries of 4 bytes after the 40-byte
  // header, 1064 bytes in all.
  if (BI.biBitCount == 24)
    InfoHeaderSize = sizeof(BITMAPINFOHEADER);
  else
    InfoHeaderSize =
        std::int32_t((1u << BI.biBitCount) * sizeof(RGBQUAD) + sizeof(BITMAPINFOHEADER));
  ImageSize = BI.biSizeImage;
}

bool InternalGetDIB(HBITMAP Bitmap, HPALETTE Palette, void* BitmapInfo, void* Bits,
                    std::int32_t Colors) {
  BITMAP bm{};
  vcl::GetObject(Bitmap, sizeof(bm), &bm);
  return InternalGetDIBRows(Bitmap, Palette, BitmapInfo, Bits, Colors, 0, bm.bmHeight);
}

bool InternalGetDIBRows(HBITMAP Bitmap, HPALETTE Palette, void* BitmapInfo, void* Bits,
                        std::int32_t Colors, std::int32_t Top, std::int32_t Bottom) {
  auto* info = static_cast<BITMAPINFO*>(BitmapInfo);
  InitializeBitmapInfoHeader(Bitmap, info->bmiHeader, Colors);
  const BITMAPINFOHEADER& header = info->bmiHeader;
  Top = std::max(Top, 0);
  Bottom = std::min(Bottom, header.biHeight);
  // An empty band leaves Bits untouched, but the header is already filled in.
  if (Bottom <= Top)
    return false;
  HWND focus = vcl::GetFocus();
  DeviceContextGuard dc(focus);
  if (Palette)
    dc.Select(Palette);
  // DIB rows run from the bottom up: the band's lowest row is scan line height - Bottom.
  const UINT first = UINT(header.biHeight - Bottom);
  const std::size_t stride = win32::DibStride(header.biWidth, header.biBitCount);
  return vcl::GetDIBits(dc.Handle(), Bitmap, first, UINT(Bottom - Top),
                        static_cast<std::uint8_t*>(Bits) + first * stride, info,
                        DIB_RGB_COLORS) != 0;
}

namespace {
// The unit's place among the process's units; it has no start-up or shut-down work.
const vcl::TUnit unit("QVR_DIB");
} // namespace

} // namespace QVR_DIB
