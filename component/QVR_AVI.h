// The recorder's state: one recording per process.
#pragma once

#include "vcl/Graphics.h"

#include <memory>

namespace QVR_AVI {

// The current frame at the size the recording opened with; the cursor grab paints into it.
// It exists while a recording is open.
inline std::unique_ptr<vcl::TBitmap> bmHolder;

} // namespace QVR_AVI
