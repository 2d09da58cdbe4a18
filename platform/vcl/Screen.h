// The VCL's Screen object: the primary screen's size, from the process's display.
#pragma once

#include <cstdint>

namespace vcl {

class TScreen {
public:
  std::int32_t Width() const;
  std::int32_t Height() const;
};

inline const TScreen Screen;

} // namespace vcl
