// The geometry of a control, as the grabs of controls read it. On-screen controls implement it.
#pragma once

#include "win32/Windows.h"

#include <cstdint>

namespace vcl {

class TControl {
public:
  virtual ~TControl() = default;
  // Position in the parent's client coordinates (screen coordinates for a control without one).
  virtual std::int32_t Left() const = 0;
  virtual std::int32_t Top() const = 0;
  virtual std::int32_t Width() const = 0;
  virtual std::int32_t Height() const = 0;
  virtual TControl* Parent() const = 0;
  // The client area's top-left corner in screen coordinates, and its size.
  virtual TPoint ClientOrigin() const = 0;
  virtual std::int32_t ClientWidth() const = 0;
  virtual std::int32_t ClientHeight() const = 0;
  // A point of the client area in screen coordinates.
  virtual TPoint ClientToScreen(TPoint point) const = 0;
};

} // namespace vcl
