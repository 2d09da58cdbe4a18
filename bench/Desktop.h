// What the grab benchmarks grab from: a display installed for the process, a holder the size of
// its screen, and room for the holder's conversion into a DIB.
#pragma once

#include "QVR_DIB.h"
#include "display/Display.h"
#include "vcl/Graphics.h"
#include "vcl/Screen.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace qvrbench {

struct Desktop {
  vcl::TBitmap holder;
  std::vector<std::uint8_t> info, bits;

  explicit Desktop(std::unique_ptr<display::Display> backend) {
    display::Install(std::move(backend));
    holder.SetSize(vcl::Screen.Width(), vcl::Screen.Height());
    std::int32_t infoSize = 0;
    DWORD imageSize = 0;
    QVR_DIB::InternalGetDIBSizes(holder.Handle(), infoSize, imageSize, 0);
    info.resize(std::size_t(infoSize));
    bits.resize(imageSize);
  }
  ~Desktop() { display::Install(nullptr); }
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;
};

} // namespace qvrbench
