/*
 * Receives the pictures of a screen cast from PipeWire nodes, one stream for each node, and lends
 * the newest of each to a caller. The constructor connects through a given descriptor and offers
 * the formats it can read; PipeWire's own thread then runs the callbacks, which settle the format,
 * keep the newest buffer and record failures. WithFrames waits on that state under the loop's lock
 * until the streams have delivered, one failed or time ran out. A held buffer stays until a newer
 * one replaces it, so a still screen can be read again at once.
 */
#include "display/portal/PipeWireStreams.h"

#include "display/Display.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <pipewire/pipewire.h>
#include <spa/debug/types.h>
#include <spa/param/video/format-utils.h>
#include <spa/param/video/type-info.h>
#include <string>
#include <unistd.h>

namespace display {

namespace {

// The 32-bit RGB formats we take, most wanted first, with the frame format of the same layout
// (SPA names the bytes in memory order, the frame formats the channels of a little-endian word).
struct VideoFormat {
  spa_video_format spa;
  FrameFormat frame;
};
// The constructor offers these four by index, with the first as the default, so a new row must be
// added to its choice and to the count there too. For example BGRx lies in memory as B, G, R, x,
// which a little-endian load reads as the word xRGB, hence Xrgb8888.
constexpr VideoFormat kFormats[] = {
    {SPA_VIDEO_FORMAT_BGRx, FrameFormat::Xrgb8888},
    {SPA_VIDEO_FORMAT_BGRA, FrameFormat::Argb8888},
    {SPA_VIDEO_FORMAT_RGBx, FrameFormat::Xbgr8888},
    {SPA_VIDEO_FORMAT_RGBA, FrameFormat::Abgr8888},
};

// Falls back to the number for a format that SPA's table does not name.
std::string FormatName(std::uint32_t format) {
  const char* name = spa_debug_type_find_short_name(spa_type_video_format, format);
  return name ? name : "format " + std::to_string(format);
}

// Whether a buffer holds a whole frame we can read; an empty, damaged or short one is skipped.
bool ReadFrame(const pw_buffer* buffer, FrameFormat format, std::int32_t width, std::int32_t height,
               PipeWireStreams::Frame* frame) {
  // The size is 0 until a format has been agreed on. One data block is enough, as the formats
  // taken are packed into a single plane.
  if (width <= 0 || height <= 0 || !buffer->buffer || buffer->buffer->n_datas < 1)
    return false;
  const spa_data& data = buffer->buffer->datas[0];
  if (!data.data || !data.chunk || data.chunk->size == 0 ||
      (data.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED))
    return false;
  // A stride of 0 is read as rows without padding: 1920 pixels give 7680 bytes. The sums are made
  // in 64 bits so that large values cannot overflow before they are checked.
  const std::int64_t stride = data.chunk->stride ? data.chunk->stride : std::int64_t(width) * 4;
  // The offset is taken modulo the block's size, as SPA defines it; the 1 avoids dividing by zero
  // for an empty block.
  const std::int64_t offset = data.chunk->offset % std::max<std::uint32_t>(data.maxsize, 1);
  // The last row needs only its pixels, not its padding: 1920x1080 with a stride of 7936 needs
  // 7936 * 1079 + 7680 = 8570624 bytes after the offset. The first test also turns away negative
  // strides.
  if (stride < std::int64_t(width) * 4 ||
      offset + stride * (height - 1) + std::int64_t(width) * 4 > std::int64_t(data.maxsize))
    return false;
  // Points into the buffer without copying, so the frame is good only while that buffer is held.
  frame->pixels = static_cast<const std::uint8_t*>(data.data) + offset;
  frame->layout = FrameLayout{0, width, height, std::int32_t(stride), format};
  return true;
}

// Holds PipeWire's thread loop still for its scope.
class LoopLock {
public:
  explicit LoopLock(pw_thread_loop* thread) : thread_(thread) { pw_thread_loop_lock(thread_); }
  ~LoopLock() { pw_thread_loop_unlock(thread_); }
  // A copy would unlock a second time.
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

private:
  pw_thread_loop* thread_;
};

} // namespace

// PipeWire's thread loop, our connection to the daemon, and one stream per node. Everything the
// loop's thread touches is read and changed with the loop locked.
struct PipeWireStreams::Loop {
  // Allocated on its own and held by pointer, because PipeWire keeps the address of the stream's
  // data and of `listener`: it must not move when the vector grows.
  struct Stream {
    Loop* loop = nullptr;
    std::size_t index = 0;
    pw_stream* stream = nullptr;
    spa_hook listener{};
    FrameFormat format = FrameFormat::Xrgb8888; // the format agreed on, once `negotiated`
    // Also tells the two timeouts in WithFrames apart: no format agreed on, or no picture sent.
    bool negotiated = false;
    std::int32_t width = 0, height = 0;
    bool streaming = false;
    // Dequeued and not yet given back; `frame` points into its memory, so the two change together.
    pw_buffer* newest = nullptr;
    Frame frame;
    // Empty while all is well; WithFrames throws the text.
    std::string failed;
  };

  pw_thread_loop* thread = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  spa_hook coreListener{};
  std::vector<std::unique_ptr<Stream>> streams;
  // As `failed`, but for the connection that all streams share.
  std::string lost;

  Loop() { pw_init(nullptr, nullptr); }

  // Also runs when the constructor of PipeWireStreams throws, as loop_ is complete by then, so the
  // thread, context and core may each still be null.
  ~Loop() {
    // The frames held go back to their producers before we leave.
    if (thread) {
      pw_thread_loop_lock(thread);
      for (auto& s : streams)
        if (s->stream) {
          if (s->newest)
            pw_stream_queue_buffer(s->stream, s->newest);
          pw_stream_disconnect(s->stream);
        }
      pw_thread_loop_unlock(thread);
      // Called without the lock, since it waits for the thread to end and the thread may need the
      // lock to get there. No callback runs on that thread afterwards, so the rest needs no
      // locking. Then things go in the reverse order of their making: streams, core, context,
      // loop.
      pw_thread_loop_stop(thread);
    }
    for (auto& s : streams)
      if (s->stream)
        pw_stream_destroy(s->stream);
    if (core)
      pw_core_disconnect(core);
    if (context)
      pw_context_destroy(context);
    if (thread)
      pw_thread_loop_destroy(thread);
    pw_deinit();
  }

  // Like the other callbacks, runs with the loop's lock held, so it changes the state without
  // locking.
  static void OnCoreError(void* data, std::uint32_t id, int, int res, const char* message) {
    auto* loop = static_cast<Loop*>(data);
    // Errors about other objects do not mean that the connection is gone.
    if (id != PW_ID_CORE)
      return;
    loop->lost = res == -EPIPE ? "PipeWire closed the connection (it quit or crashed)"
                               : "PipeWire failed: " + std::string(message ? message : "");
    pw_thread_loop_signal(loop->thread, false);
  }

  static void OnStateChanged(void* data, pw_stream_state, pw_stream_state state,
                             const char* error) {
    auto* s = static_cast<Stream*>(data);
    if (state == PW_STREAM_STATE_STREAMING)
      s->streaming = true;
    if (state == PW_STREAM_STATE_ERROR)
      s->failed = "PipeWire ended the stream: " + std::string(error ? error : "an error");
    else if (state == PW_STREAM_STATE_UNCONNECTED && s->streaming)
      s->failed = "the desktop ended the screen cast";
    pw_thread_loop_signal(s->loop->thread, false);
  }

  // Runs when the format is agreed on, and again if it changes; a null parameter clears the format
  // and is passed over.
  static void OnParamChanged(void* data, std::uint32_t id, const spa_pod* param) {
    auto* s = static_cast<Stream*>(data);
    if (id != SPA_PARAM_Format || !param)
      return;
    spa_video_info_raw info{};
    std::uint32_t mediaType = 0, mediaSubtype = 0;
    if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0 ||
        mediaType != SPA_MEDIA_TYPE_video || mediaSubtype != SPA_MEDIA_SUBTYPE_raw ||
        spa_format_video_raw_parse(param, &info) < 0) {
      s->failed = "the desktop offers its screen in a form qvr cannot read (not raw video)";
      return;
    }
    const auto* format = std::find_if(std::begin(kFormats), std::end(kFormats),
                                      [&](const VideoFormat& f) { return f.spa == info.format; });
    if (format == std::end(kFormats)) {
      s->failed = "the desktop offers its screen in the pixel format " + FormatName(info.format) +
                  ", which qvr cannot read";
      return;
    }
    s->format = format->frame;
    s->negotiated = true;
    s->width = std::int32_t(info.size.width);
    s->height = std::int32_t(info.size.height);

    // The builder writes the answer into this array, so it has to live until
    // pw_stream_update_params returns.
    std::uint8_t buffer[256];
    spa_pod_builder builder;
    spa_pod_builder_init(&builder, buffer, sizeof buffer);
    spa_pod_frame frame;
    spa_pod_builder_push_object(&builder, &frame, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers);
    // A mask of the memory kinds accepted, one bit for each: MemPtr is 1 and MemFd is 2, so 2 | 4
    // = 6. DMA-BUF is left out, as ReadFrame needs memory that the processor can read directly.
    spa_pod_builder_add(&builder, SPA_PARAM_BUFFERS_dataType,
                        SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr)),
                        0);
    const spa_pod* params[] = {static_cast<spa_pod*>(spa_pod_builder_pop(&builder, &frame))};
    pw_stream_update_params(s->stream, params, 1);
  }

  // A buffer goes away when the format changes (another size): the frame in it with it.
  static void OnRemoveBuffer(void* data, pw_buffer* buffer) {
    // The buffer is not queued back, since PipeWire is taking it away; without the reset, `frame`
    // would point into freed memory.
    auto* s = static_cast<Stream*>(data);
    if (s->newest == buffer) {
      s->newest = nullptr;
      s->frame = Frame{};
    }
  }

  // Takes the newest buffer that came and gives back the rest, with the one held before.
  static void OnProcess(void* data) {
    auto* s = static_cast<Stream*>(data);
    pw_buffer* newest = nullptr;
    // With A, B and C waiting, A and B go straight back and C remains.
    while (pw_buffer* b = pw_stream_dequeue_buffer(s->stream)) {
      if (newest)
        pw_stream_queue_buffer(s->stream, newest);
      newest = b;
    }
    if (!newest)
      return;
    Frame frame;
    // An unreadable buffer is returned and the one held before stays, so a bad frame does not cost
    // the last good picture.
    if (!ReadFrame(newest, s->format, s->width, s->height, &frame)) {
      pw_stream_queue_buffer(s->stream, newest);
      return;
    }
    if (s->newest)
      pw_stream_queue_buffer(s->stream, s->newest);
    s->newest = newest;
    s->frame = frame;
    pw_thread_loop_signal(s->loop->thread, false);
  }

  // Static, because PipeWire keeps a pointer to the table and does not copy it. Callbacks that are
  // not set stay null and are not called.
  inline static const pw_core_events kCoreEvents = [] {
    pw_core_events events{};
    events.version = PW_VERSION_CORE_EVENTS;
    events.error = OnCoreError;
    return events;
  }();
  inline static const pw_stream_events kStreamEvents = [] {
    pw_stream_events events{};
    events.version = PW_VERSION_STREAM_EVENTS;
    events.state_changed = OnStateChanged;
    events.param_changed = OnParamChanged;
    events.remove_buffer = OnRemoveBuffer;
    events.process = OnProcess;
    return events;
  }();
};

// Takes over `fd`: each failure before the connection is made closes it here.
PipeWireStreams::PipeWireStreams(int fd, const std::vector<std::uint32_t>& nodes)
    : loop_(std::make_unique<Loop>()) {
  Loop& loop = *loop_;
  loop.thread = pw_thread_loop_new("qvr-pipewire", nullptr);
  if (!loop.thread) {
    close(fd);
    throw Error("cannot start PipeWire's thread: " + std::string(std::strerror(errno)));
  }
  loop.context = pw_context_new(pw_thread_loop_get_loop(loop.thread), nullptr, 0);
  if (!loop.context) {
    close(fd);
    throw Error("cannot set up PipeWire: " + std::string(std::strerror(errno)));
  }
  if (pw_thread_loop_start(loop.thread) < 0) {
    close(fd);
    throw Error("cannot start PipeWire's thread");
  }
  // The thread already runs, so the lock keeps callbacks out while the streams are set up. On a
  // throw this local goes first, which frees the lock before the destructor of Loop takes it.
  const LoopLock locked(loop.thread);
  // From here the descriptor is PipeWire's, which closes it on failure too, so closing it below
  // would be a second close.
  loop.core = pw_context_connect_fd(loop.context, fd, nullptr, 0);
  if (!loop.core)
    throw Error("cannot reach PipeWire through the portal's connection: " +
                std::string(std::strerror(errno)));
  pw_core_add_listener(loop.core, &loop.coreListener, &Loop::kCoreEvents, &loop);

  spa_rectangle smallest{1, 1}, usual{1920, 1080}, largest{16384, 16384};
  // A rate of 0/1 stands for a variable one, for desktops that send a picture only when something
  // changes.
  spa_fraction noRate{0, 1}, usualRate{30, 1}, fastest{1000, 1};
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    auto s = std::make_unique<Loop::Stream>();
    s->loop = &loop;
    s->index = i;
    s->stream = pw_stream_new(loop.core, "qvr",
                              pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                                                "Capture", PW_KEY_MEDIA_ROLE, "Screen", nullptr));
    if (!s->stream)
      throw Error("cannot make a PipeWire stream: " + std::string(std::strerror(errno)));
    pw_stream_add_listener(s->stream, &s->listener, &Loop::kStreamEvents, s.get());

    std::uint8_t buffer[1024];
    spa_pod_builder builder;
    spa_pod_builder_init(&builder, buffer, sizeof buffer);
    spa_pod_frame frame;
    spa_pod_builder_push_object(&builder, &frame, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
    spa_pod_builder_add(
        &builder, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
        SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_CHOICE_ENUM_Id(5, kFormats[0].spa, kFormats[0].spa, kFormats[1].spa,
                               kFormats[2].spa, kFormats[3].spa),
        SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&usual, &smallest, &largest),
        SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&usualRate, &noRate, &fastest),
        0);
    const spa_pod* params[] = {static_cast<spa_pod*>(spa_pod_builder_pop(&builder, &frame))};
    // AUTOCONNECT asks the session manager to link the stream to the node, and MAP_BUFFERS maps
    // MemFd buffers, which gives ReadFrame its data pointer.
    if (pw_stream_connect(s->stream, PW_DIRECTION_INPUT, nodes[i],
                          pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
                          params, 1) < 0)
      throw Error("cannot connect to the screen cast's PipeWire node " + std::to_string(nodes[i]));
    loop.streams.push_back(std::move(s));
  }
}

// Defined here, where Loop is a complete type, as deleting it through the unique_ptr requires.
PipeWireStreams::~PipeWireStreams() = default;

void PipeWireStreams::WithFrames(std::chrono::milliseconds deadline,
                                 const std::function<void(std::size_t, const Frame&)>& use) {
  Loop& loop = *loop_;
  const LoopLock locked(loop.thread);
  // One deadline for all streams together: with 5 s and two monitors, a first picture after 4 s
  // leaves 1 s for the second.
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (auto& s : loop.streams) {
    const std::string which =
        loop.streams.size() > 1 ? "monitor " + std::to_string(s->index + 1) + ": " : "";
    // Tested again after each wake-up, because a signal may concern another stream or a mere
    // change of state.
    while (!s->newest && s->failed.empty() && loop.lost.empty()) {
      const auto left = until - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) {
        const std::string seconds =
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(deadline).count());
        if (!s->negotiated)
          throw Error(which + "the screen cast's stream was not set up within " + seconds +
                      " s: it offers no pixel format qvr can read (BGRx, BGRA, RGBx or RGBA in "
                      "shared memory), or nothing links streams (is wireplumber running?)");
        throw Error(which + "the desktop sent no picture of the screen within " + seconds + " s");
      }
      timespec abstime;
      // Turns the time left into an absolute time on the loop's clock, which the wait expects. The
      // wait releases the lock while it sleeps, and this is what lets the callbacks run.
      pw_thread_loop_get_time(loop.thread, &abstime,
                              std::chrono::duration_cast<std::chrono::nanoseconds>(left).count());
      pw_thread_loop_timed_wait_full(loop.thread, &abstime);
    }
    // Tested even when a frame is held, so that an old picture does not hide a lost connection.
    if (!loop.lost.empty())
      throw Error(loop.lost);
    if (!s->failed.empty())
      throw Error(which + s->failed);
  }
  // Begins only after the waits are over, with the lock still held: OnProcess and OnRemoveBuffer
  // cannot take a buffer away while `use` reads it. `use` must copy what it wants to keep, and be
  // quick, as PipeWire's thread stands still meanwhile.
  for (auto& s : loop.streams)
    use(s->index, s->frame);
}

} // namespace display
