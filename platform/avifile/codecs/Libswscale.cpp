// FFmpeg's libswscale, opened on the first call of one of its functions rather than linked: the
// functions that the H.264 codec calls, each under its own name and signature, forwarded through a
// table that the library fills.
#include "win32/SharedLibrary.h"

#include <cstddef>
#include <cstdint>

extern "C" {
#include <libavutil/macros.h>
#include <libswscale/swscale.h>
#include <libswscale/version.h>
}

namespace {

#define QVR_SWSCALE_FUNCTIONS(X)                                                                   \
  X(void, sws_freeContext, (SwsContext * context), (context))                                      \
  X(SwsContext*, sws_getCachedContext,                                                             \
    (SwsContext * context, int fromWidth, int fromHeight, AVPixelFormat fromFormat, int toWidth,   \
     int toHeight, AVPixelFormat toFormat, int flags, SwsFilter* fromFilter, SwsFilter* toFilter,  \
     const double* parameters),                                                                    \
    (context, fromWidth, fromHeight, fromFormat, toWidth, toHeight, toFormat, flags, fromFilter,   \
     toFilter, parameters))                                                                        \
  X(int, sws_scale,                                                                                \
    (SwsContext * context, const uint8_t* const from[], const int fromStrides[], int y,            \
     int height, uint8_t* const to[], const int toStrides[]),                                      \
    (context, from, fromStrides, y, height, to, toStrides))

struct Libswscale {
  win32::SharedLibrary library{"libswscale.so." AV_STRINGIFY(LIBSWSCALE_VERSION_MAJOR),
                               "H.264 needs FFmpeg's libswscale"};
  QVR_SWSCALE_FUNCTIONS(QVR_LIBRARY_MEMBER)
};

// One table for the process, as the library is the process's: made by the first call, and made
// again by the next one when loading failed.
const Libswscale& Loaded() {
  static const Libswscale table;
  return table;
}

} // namespace

QVR_SWSCALE_FUNCTIONS(QVR_LIBRARY_FORWARD)
