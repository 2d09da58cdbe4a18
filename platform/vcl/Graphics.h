// TBitmap: a device-dependent bitmap that owns its pixels, in the display's own format unless a
// pixel format is set. Its handle is what the GDI operations of Gdi.h take.
#pragma once

#include "display/Display.h"
#include "win32/Windows.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace vcl {

enum class TPixelFormat {
  pfDevice,
  pf1bit,
  pf4bit,
  pf8bit,
  pf15bit,
  pf16bit,
  pf24bit,
  pf32bit,
  pfCustom
};

class TBitmap {
public:
  TBitmap();
  ~TBitmap();
  TBitmap(const TBitmap&) = delete;
  TBitmap& operator=(const TBitmap&) = delete;

  std::int32_t Width() const { return image_.width; }
  std::int32_t Height() const { return image_.height; }
  // A new size or pixel format gives new, black pixels; a negative size counts as 0.
  void SetWidth(std::int32_t width);
  void SetHeight(std::int32_t height);
  void SetSize(std::int32_t width, std::int32_t height);
  TPixelFormat PixelFormat() const { return pixelFormat_; }
  void SetPixelFormat(TPixelFormat format);

  // The format the pixels are stored in (for pfDevice, the display's, fixed when the pixels are
  // made). Stride() bytes per row; ScanLine(0) is the top row.
  const display::PixelFormat& Format() const { return image_.format; }
  std::size_t Stride() const { return image_.stride; }
  std::uint8_t* ScanLine(std::int32_t row);
  const std::uint8_t* ScanLine(std::int32_t row) const;
  // The colour table of a palettized bitmap.
  std::vector<RGBQUAD>& Palette() { return image_.palette; }
  const std::vector<RGBQUAD>& Palette() const { return image_.palette; }

  // Takes the other bitmap's pixel format, size, colour table and pixels. Memory already of the
  // right size is reused.
  void Assign(const TBitmap& source);

  HBITMAP Handle() { return &image_; }
  // The bitmap behind a handle, or nullptr for a null handle.
  static TBitmap* FromHandle(HBITMAP handle);

  // The pixels as a target for a screen grab.
  display::Surface Surface();

private:
  struct Image : HBITMAP__ {
    TBitmap* owner = nullptr;
    display::PixelFormat format;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::size_t stride = 0;
    std::unique_ptr<display::PixelStore> store;
    std::vector<RGBQUAD> palette;
  };

  void Reallocate();

  TPixelFormat pixelFormat_ = TPixelFormat::pfDevice;
  Image image_;
};

} // namespace vcl
