// libpng, opened when the first PNG is written rather than linked: the functions that PngWriter
// calls, each under its own name and signature, forwarded through a table that the library fills.
#include "win32/SharedLibrary.h"

#include <csetjmp>
#include <cstddef>
#include <png.h>

namespace {

#define QVR_PNG_FUNCTIONS(X)                                                                       \
  X(png_structp, png_create_write_struct,                                                          \
    (png_const_charp version, png_voidp errorPointer, png_error_ptr onError,                       \
     png_error_ptr onWarning),                                                                     \
    (version, errorPointer, onError, onWarning))                                                   \
  X(png_infop, png_create_info_struct, (png_const_structrp png), (png))                            \
  X(void, png_destroy_write_struct, (png_structpp png, png_infopp info), (png, info))              \
  X(png_voidp, png_get_error_ptr, (png_const_structrp png), (png))                                 \
  X(png_voidp, png_get_io_ptr, (png_const_structrp png), (png))                                    \
  X(jmp_buf*, png_set_longjmp_fn, (png_structrp png, png_longjmp_ptr jump, size_t size),           \
    (png, jump, size))                                                                             \
  X(void, png_set_bgr, (png_structrp png), (png))                                                  \
  X(void, png_set_compression_level, (png_structrp png, int level), (png, level))                  \
  X(void, png_set_filter, (png_structrp png, int method, int filters), (png, method, filters))     \
  X(void, png_set_write_fn,                                                                        \
    (png_structrp png, png_voidp io, png_rw_ptr onWrite, png_flush_ptr onFlush),                   \
    (png, io, onWrite, onFlush))                                                                   \
  X(void, png_set_IHDR,                                                                            \
    (png_const_structrp png, png_inforp info, png_uint_32 width, png_uint_32 height, int depth,    \
     int colorType, int interlace, int compression, int filter),                                   \
    (png, info, width, height, depth, colorType, interlace, compression, filter))                  \
  X(void, png_set_PLTE, (png_structrp png, png_inforp info, png_const_colorp palette, int colors), \
    (png, info, palette, colors))                                                                  \
  X(void, png_write_info, (png_structrp png, png_const_inforp info), (png, info))                  \
  X(void, png_write_row, (png_structrp png, png_const_bytep row), (png, row))                      \
  X(void, png_write_end, (png_structrp png, png_inforp info), (png, info))
// libpng leaves these by a jump, never by returning.
#define QVR_PNG_JUMPS(X)                                                                           \
  X(void, png_error, (png_const_structrp png, png_const_charp message), (png, message))            \
  X(void, png_longjmp, (png_const_structrp png, int value), (png, value))

#define QVR_PNG_JUMP(result, name, parameters, arguments)                                          \
  extern "C" __attribute__((visibility("hidden"))) result name parameters {                        \
    Loaded().name arguments;                                                                       \
    __builtin_unreachable();                                                                       \
  }

// The soname of the libpng whose header the program is built with.
static_assert(PNG_LIBPNG_VER_SONUM == 16, "the soname below is libpng 1.6's");
constexpr const char* kSoname = "libpng16.so.16";

struct Libpng {
  win32::SharedLibrary library{kSoname, "PNG needs libpng"};
  QVR_PNG_FUNCTIONS(QVR_LIBRARY_MEMBER)
  QVR_PNG_JUMPS(QVR_LIBRARY_MEMBER)
};

// One table for the process, as the library is the process's: made by the first call, and made
// again by the next one when loading failed.
const Libpng& Loaded() {
  static const Libpng table;
  return table;
}

} // namespace

QVR_PNG_FUNCTIONS(QVR_LIBRARY_FORWARD)
QVR_PNG_JUMPS(QVR_PNG_JUMP)
