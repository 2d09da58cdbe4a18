// libjpeg(-turbo), opened when the first JPEG is written rather than linked: the functions that
// JpegWriter calls, each under its own name and signature, forwarded through a table that the
// library fills.
#include "win32/SharedLibrary.h"

#include <cstddef>
#include <cstdio>
#include <jpeglib.h>

namespace {

#define QVR_JPEG_FUNCTIONS(X)                                                                      \
  X(jpeg_error_mgr*, jpeg_std_error, (jpeg_error_mgr * errors), (errors))                          \
  X(void, jpeg_CreateCompress, (j_compress_ptr c, int version, size_t size), (c, version, size))   \
  X(void, jpeg_destroy_compress, (j_compress_ptr c), (c))                                          \
  X(void, jpeg_set_defaults, (j_compress_ptr c), (c))                                              \
  X(void, jpeg_set_quality, (j_compress_ptr c, int quality, boolean baseline),                     \
    (c, quality, baseline))                                                                        \
  X(void, jpeg_start_compress, (j_compress_ptr c, boolean allTables), (c, allTables))              \
  X(JDIMENSION, jpeg_write_scanlines, (j_compress_ptr c, JSAMPARRAY rows, JDIMENSION count),       \
    (c, rows, count))                                                                              \
  X(void, jpeg_finish_compress, (j_compress_ptr c), (c))

// libjpeg-turbo's soname follows the version of the interface it is built to offer.
#if JPEG_LIB_VERSION == 62
constexpr const char* kSoname = "libjpeg.so.62";
#elif JPEG_LIB_VERSION == 70
constexpr const char* kSoname = "libjpeg.so.7";
#elif JPEG_LIB_VERSION == 80
constexpr const char* kSoname = "libjpeg.so.8";
#else
#error "a libjpeg whose soname is not known here"
#endif

struct Libjpeg {
  win32::SharedLibrary library{kSoname, "JPEG needs libjpeg"};
  QVR_JPEG_FUNCTIONS(QVR_LIBRARY_MEMBER)
};

// One table for the process, as the library is the process's: made by the first call, and made
// again by the next one when loading failed.
const Libjpeg& Loaded() {
  static const Libjpeg table;
  return table;
}

} // namespace

QVR_JPEG_FUNCTIONS(QVR_LIBRARY_FORWARD)
