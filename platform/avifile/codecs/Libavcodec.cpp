// FFmpeg's libavcodec, opened on the first call of one of its functions rather than linked: the
// functions that the codecs and the export call, each under its own name and signature, forwarded
// through a table that the library fills.
#include "win32/SharedLibrary.h"

#include <cstddef>
#include <cstdint>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/version.h>
#include <libavutil/macros.h>
}

namespace {

#define QVR_AVCODEC_FUNCTIONS(X)                                                                   \
  X(int, av_new_packet, (AVPacket * packet, int size), (packet, size))                             \
  X(AVPacket*, av_packet_alloc, (), ())                                                            \
  X(void, av_packet_free, (AVPacket * *packet), (packet))                                          \
  X(void, av_packet_rescale_ts, (AVPacket * packet, AVRational from, AVRational to),               \
    (packet, from, to))                                                                            \
  X(void, av_packet_unref, (AVPacket * packet), (packet))                                          \
  X(void, av_parser_close, (AVCodecParserContext * parser), (parser))                              \
  X(AVCodecParserContext*, av_parser_init, (int codec), (codec))                                   \
  X(int, av_parser_parse2,                                                                         \
    (AVCodecParserContext * parser, AVCodecContext * context, uint8_t * *out, int* outSize,        \
     const uint8_t* in, int inSize, int64_t pts, int64_t dts, int64_t pos),                        \
    (parser, context, out, outSize, in, inSize, pts, dts, pos))                                    \
  X(AVCodecContext*, avcodec_alloc_context3, (const AVCodec* codec), (codec))                      \
  X(const AVCodec*, avcodec_find_decoder, (AVCodecID id), (id))                                    \
  X(const AVCodec*, avcodec_find_encoder_by_name, (const char* name), (name))                      \
  X(void, avcodec_free_context, (AVCodecContext * *context), (context))                            \
  X(int, avcodec_open2, (AVCodecContext * context, const AVCodec* codec, AVDictionary** options),  \
    (context, codec, options))                                                                     \
  X(int, avcodec_parameters_from_context,                                                          \
    (AVCodecParameters * parameters, const AVCodecContext* context), (parameters, context))        \
  X(int, avcodec_receive_frame, (AVCodecContext * context, AVFrame * frame), (context, frame))     \
  X(int, avcodec_receive_packet, (AVCodecContext * context, AVPacket * packet), (context, packet)) \
  X(int, avcodec_send_frame, (AVCodecContext * context, const AVFrame* frame), (context, frame))   \
  X(int, avcodec_send_packet, (AVCodecContext * context, const AVPacket* packet), (context, packet))

struct Libavcodec {
  win32::SharedLibrary library{"libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR),
                               "H.264, MP3 and the export to MP4 and MKV need FFmpeg's libavcodec"};
  QVR_AVCODEC_FUNCTIONS(QVR_LIBRARY_MEMBER)
};

// One table for the process, as the library is the process's: made by the first call, and made
// again by the next one when loading failed.
const Libavcodec& Loaded() {
  static const Libavcodec table;
  return table;
}

} // namespace

QVR_AVCODEC_FUNCTIONS(QVR_LIBRARY_FORWARD)
