// FFmpeg's libswresample, opened on the first call of one of its functions rather than linked: the
// functions that the export calls, each under its own name and signature, forwarded through a
// table that the library fills.
#include "win32/SharedLibrary.h"

#include <cstddef>
#include <cstdint>

extern "C" {
#include <libavutil/macros.h>
#include <libswresample/swresample.h>
#include <libswresample/version.h>
}

namespace {

#define QVR_SWRESAMPLE_FUNCTIONS(X)                                                                \
  X(int, swr_alloc_set_opts2,                                                                      \
    (SwrContext * *context, AVChannelLayout * toLayout, AVSampleFormat toFormat, int toRate,       \
     AVChannelLayout* fromLayout, AVSampleFormat fromFormat, int fromRate, int logOffset,          \
     void* logContext),                                                                            \
    (context, toLayout, toFormat, toRate, fromLayout, fromFormat, fromRate, logOffset,             \
     logContext))                                                                                  \
  X(int, swr_convert,                                                                              \
    (SwrContext * context, uint8_t * *out, int outSamples, const uint8_t** in, int inSamples),     \
    (context, out, outSamples, in, inSamples))                                                     \
  X(void, swr_free, (SwrContext * *context), (context))                                            \
  X(int, swr_get_out_samples, (SwrContext * context, int inSamples), (context, inSamples))         \
  X(int, swr_init, (SwrContext * context), (context))

struct Libswresample {
  win32::SharedLibrary library{"libswresample.so." AV_STRINGIFY(LIBSWRESAMPLE_VERSION_MAJOR),
                               "the export to MP4 and MKV needs FFmpeg's libswresample"};
  QVR_SWRESAMPLE_FUNCTIONS(QVR_LIBRARY_MEMBER)
};

// One table for the process, as the library is the process's: made by the first call, and made
// again by the next one when loading failed.
const Libswresample& Loaded() {
  static const Libswresample table;
  return table;
}

} // namespace

QVR_SWRESAMPLE_FUNCTIONS(QVR_LIBRARY_FORWARD)
