// FFmpeg's libavformat, opened on the first call of one of its functions rather than linked: the
// functions that the export calls, each under its own name and signature, forwarded through a
// table that the library fills.
#include "win32/SharedLibrary.h"

#include <cstddef>
#include <cstdint>

extern "C" {
#include <libavformat/avformat.h>
#include <libavformat/version.h>
#include <libavutil/macros.h>
}

namespace {

#define QVR_AVFORMAT_FUNCTIONS(X)                                                                  \
  X(int, av_interleaved_write_frame, (AVFormatContext * context, AVPacket * packet),               \
    (context, packet))                                                                             \
  X(int, av_write_trailer, (AVFormatContext * context), (context))                                 \
  X(int, avformat_alloc_output_context2,                                                           \
    (AVFormatContext * *context, const AVOutputFormat* format, const char* formatName,             \
     const char* fileName),                                                                        \
    (context, format, formatName, fileName))                                                       \
  X(void, avformat_free_context, (AVFormatContext * context), (context))                           \
  X(AVStream*, avformat_new_stream, (AVFormatContext * context, const AVCodec* codec),             \
    (context, codec))                                                                              \
  X(int, avformat_write_header, (AVFormatContext * context, AVDictionary * *options),              \
    (context, options))                                                                            \
  X(int, avio_closep, (AVIOContext * *io), (io))                                                   \
  X(void, avio_flush, (AVIOContext * io), (io))                                                    \
  X(int, avio_open, (AVIOContext * *io, const char* url, int flags), (io, url, flags))

struct Libavformat {
  win32::SharedLibrary library{"libavformat.so." AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR),
                               "the export to MP4 and MKV needs FFmpeg's libavformat"};
  QVR_AVFORMAT_FUNCTIONS(QVR_LIBRARY_MEMBER)
};

// One table for the process, as the library is the process's: made by the first call, and made
// again by the next one when loading failed.
const Libavformat& Loaded() {
  static const Libavformat table;
  return table;
}

} // namespace

QVR_AVFORMAT_FUNCTIONS(QVR_LIBRARY_FORWARD)
