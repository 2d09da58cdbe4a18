// FFmpeg's libavutil, opened on the first call of one of its functions rather than linked: the
// functions that the codecs and the export call, each under its own name and signature, forwarded
// through a table that the library fills.
#include "win32/SharedLibrary.h"

#include <cstddef>
#include <cstdint>

extern "C" {
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/macros.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libavutil/rational.h>
#include <libavutil/version.h>
}

namespace {

// The one list of what this process takes from the library: return type, name, parameters, then
// the same parameters as bare arguments. The last two stand in parentheses so that their commas
// stay inside one macro argument, and a function without parameters gives two empty pairs. The
// arguments must follow the order of the parameters: two ints swapped, such as channels and
// samples, would still compile. The list is expanded twice, for the table and for the forwarding
// functions, so an entry added here reaches both. A variadic function such as av_log does not fit
// this form, having no fixed arguments to name.
#define QVR_AVUTIL_FUNCTIONS(X)                                                                    \
  X(AVAudioFifo*, av_audio_fifo_alloc, (AVSampleFormat format, int channels, int samples),         \
    (format, channels, samples))                                                                   \
  X(void, av_audio_fifo_free, (AVAudioFifo * fifo), (fifo))                                        \
  X(int, av_audio_fifo_read, (AVAudioFifo * fifo, void** data, int samples),                       \
    (fifo, data, samples))                                                                         \
  X(int, av_audio_fifo_size, (AVAudioFifo * fifo), (fifo))                                         \
  X(int, av_audio_fifo_write, (AVAudioFifo * fifo, void** data, int samples),                      \
    (fifo, data, samples))                                                                         \
  X(int, av_channel_layout_copy, (AVChannelLayout * to, const AVChannelLayout* from), (to, from))  \
  X(void, av_channel_layout_default, (AVChannelLayout * layout, int channels), (layout, channels)) \
  X(void, av_channel_layout_uninit, (AVChannelLayout * layout), (layout))                          \
  X(void, av_dict_free, (AVDictionary * *dictionary), (dictionary))                                \
  X(int, av_dict_set, (AVDictionary * *dictionary, const char* key, const char* value, int flags), \
    (dictionary, key, value, flags))                                                               \
  X(AVFrame*, av_frame_alloc, (), ())                                                              \
  X(void, av_frame_free, (AVFrame * *frame), (frame))                                              \
  X(int, av_frame_get_buffer, (AVFrame * frame, int align), (frame, align))                        \
  X(int, av_frame_make_writable, (AVFrame * frame), (frame))                                       \
  X(void, av_frame_unref, (AVFrame * frame), (frame))                                              \
  X(int, av_log_get_level, (), ())                                                                 \
  X(void, av_log_set_level, (int level), (level))                                                  \
  X(void*, av_mallocz, (size_t size), (size))                                                      \
  X(int, av_opt_set, (void* object, const char* name, const char* value, int flags),               \
    (object, name, value, flags))                                                                  \
  X(int, av_opt_set_double, (void* object, const char* name, double value, int flags),             \
    (object, name, value, flags))                                                                  \
  X(int, av_reduce, (int* num, int* den, int64_t n, int64_t d, int64_t max),                       \
    (num, den, n, d, max))                                                                         \
  X(int, av_strerror, (int code, char* text, size_t size), (code, text, size))

struct Libavutil {
  // The major version comes from the headers this file is compiled with, so major 59 asks for
  // libavutil.so.59. Callers read and write AVFrame fields directly, and a library of another
  // major version may lay them out differently.
  win32::SharedLibrary library{"libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR),
                               "H.264, MP3 and the export to MP4 and MKV need FFmpeg's libavutil"};
  // These stay below `library`: members are initialised in the order of declaration, so the
  // library is open before they are, and it is destroyed after them.
  QVR_AVUTIL_FUNCTIONS(QVR_LIBRARY_MEMBER)
};

// One table for the process, as the library is the process's: made by the first call, and made
// again by the next one when loading failed.
const Libavutil& Loaded() {
  // Threads that make their first calls together wait here until one of them has built the table.
  static const Libavutil table;
  return table;
}

} // namespace

// Outside the unnamed namespace, so that other files link to these definitions: the encoder's
// av_frame_free or av_strerror arrives here. Each signature has to match FFmpeg's header, whose
// declaration gives the function its C linkage.
QVR_AVUTIL_FUNCTIONS(QVR_LIBRARY_FORWARD)
