#include "vcl/Graphics.h"

#include "vcl/SysUtils.h"
#include "win32/DibStride.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

namespace vcl {

namespace {

// pfDevice also lands in the default branch and throws, so callers deal with it before they ask.
display::PixelFormat FormatOf(TPixelFormat format) {
  switch (format) {
  case TPixelFormat::pf1bit:
    return display::PixelFormat::ForDepth(1);
  case TPixelFormat::pf4bit:
    return display::PixelFormat::ForDepth(4);
  case TPixelFormat::pf8bit:
    return display::PixelFormat::ForDepth(8);
  case TPixelFormat::pf15bit:
    return display::PixelFormat::ForDepth(15);
  case TPixelFormat::pf16bit:
    return display::PixelFormat::ForDepth(16);
  case TPixelFormat::pf24bit:
    return display::PixelFormat::ForDepth(24);
  case TPixelFormat::pf32bit:
    return display::PixelFormat::ForDepth(32);
  default:
    throw EInvalidGraphic("a bitmap's pixel format can be set to pf1bit .. pf32bit or pfDevice");
  }
}

} // namespace

// The link back lets FromHandle find the bitmap. It stays valid because a TBitmap cannot be copied
// or moved.
TBitmap::TBitmap() {
  image_.owner = this;
}
TBitmap::~TBitmap() = default;

TBitmap* TBitmap::FromHandle(HBITMAP handle) {
  return handle ? static_cast<Image*>(handle)->owner : nullptr;
}

// On a fresh bitmap this allocates nothing while the height is still 0; the pixels appear once
// both sides are positive.
void TBitmap::SetWidth(std::int32_t width) {
  SetSize(width, image_.height);
}
void TBitmap::SetHeight(std::int32_t height) {
  SetSize(image_.width, height);
}

void TBitmap::SetSize(std::int32_t width, std::int32_t height) {
  width = std::max(width, 0);
  height = std::max(height, 0);
  // An unchanged size keeps the pixels as they are.
  if (width == image_.width && height == image_.height)
    return;
  image_.width = width;
  image_.height = height;
  Reallocate();
}

void TBitmap::SetPixelFormat(TPixelFormat format) {
  if (format == pixelFormat_)
    return;
  if (format != TPixelFormat::pfDevice)
    FormatOf(format); // refuses pfCustom before anything changes
  pixelFormat_ = format;
  Reallocate();
}

void TBitmap::Reallocate() {
  image_.store.reset();
  image_.stride = 0;
  if (image_.width == 0 || image_.height == 0)
    return;
  // A device bitmap takes the display's format and memory the display can grab into.
  display::Display* device = pixelFormat_ == TPixelFormat::pfDevice ? &display::Current() : nullptr;
  image_.format = device ? device->Format() : FormatOf(pixelFormat_);
  image_.stride = win32::DibStride(image_.width, image_.format.bitsPerPixel);
  std::size_t size = image_.stride * std::size_t(image_.height);
  image_.store = device ? device->Allocate(size) : std::make_unique<display::HeapStore>(size);
  if (image_.format.Palettized()) {
    if (device)
      image_.palette = device->Palette();
    else if (image_.palette.size() != (std::size_t(1) << image_.format.bitsPerPixel)) {
      auto standard = display::StandardPalette(image_.format.bitsPerPixel);
      image_.palette.assign(standard.begin(), standard.end());
    }
  } else {
    image_.palette.clear();
  }
}

std::uint8_t* TBitmap::ScanLine(std::int32_t row) {
  return const_cast<std::uint8_t*>(std::as_const(*this).ScanLine(row));
}

const std::uint8_t* TBitmap::ScanLine(std::int32_t row) const {
  if (row < 0 || row >= image_.height)
    throw EInvalidGraphic("scan line " + std::to_string(row) + " out of range (bitmap height " +
                          std::to_string(image_.height) + ")");
  return image_.store->Data() + std::size_t(row) * image_.stride;
}

void TBitmap::Assign(const TBitmap& source) {
  if (&source == this)
    return;
  // The stored formats are compared too, since two pfDevice bitmaps can have been made under
  // different display formats.
  bool sameShape = image_.store && source.image_.store && pixelFormat_ == source.pixelFormat_ &&
                   image_.format == source.image_.format && image_.width == source.image_.width &&
                   image_.height == source.image_.height;
  if (!sameShape) {
    image_.store.reset();
    pixelFormat_ = source.pixelFormat_;
    image_.width = source.image_.width;
    image_.height = source.image_.height;
    Reallocate();
    // Reallocate gives a pfDevice bitmap the current display's format; if the source's differs, a
    // plain copy of its bytes would be misread.
    if (!(image_.format == source.image_.format))
      throw EInvalidGraphic("cannot assign a bitmap made for another display's pixel format");
  }
  // Copied after Reallocate, which may have put a display or standard table here.
  image_.palette = source.image_.palette;
  // Equal width and format give equal strides, so one block copy covers all rows.
  if (image_.store)
    std::memcpy(image_.store->Data(), source.image_.store->Data(),
                image_.stride * std::size_t(image_.height));
}

// The surface borrows the store and colour table; its bits are null for an empty bitmap.
display::Surface TBitmap::Surface() {
  display::Surface surface;
  surface.format = image_.format;
  surface.width = image_.width;
  surface.height = image_.height;
  surface.stride = image_.stride;
  surface.bits = image_.store ? image_.store->Data() : nullptr;
  surface.store = image_.store.get();
  surface.palette = &image_.palette;
  return surface;
}

} // namespace vcl
