// A PipeWire video source that paints the test card (TestCard.h), as a desktop's screen cast
// would show a monitor: a Video/Source node with frames in shared memory.
//
//   testcard-source NAME WIDTH HEIGHT [FORMAT [SEED [FRAMES]]]
//
// FORMAT is BGRx (the default), BGRA, RGBx, RGBA, or one a screen grabber cannot take as RGB
// (YUY2); BGRA frames leave their stride 0, which means width x 4, as some desktops send them; SEED
// tells sources apart (0 by default). Frames go out 30 times a second; FRAMES, when given, stops
// after that many each time a consumer starts, as a screen that no longer changes sends none.
// Prints the node's id on a line of its own once PipeWire knows it, and runs until SIGTERM.
#include "TestCard.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <string>

namespace {

struct Source {
  pw_main_loop* loop = nullptr;
  pw_stream* stream = nullptr;
  spa_hook listener{};
  spa_source* timer = nullptr;
  int width = 0, height = 0;
  spa_video_format format = SPA_VIDEO_FORMAT_BGRx;
  std::uint32_t seed = 0;
  long frames = -1; // a consumer's frames, or -1 for no end
  long framesLeft = -1;
  bool announced = false;
  bool streaming = false;
};

// Byte positions of red, green and blue in a pixel of the 32-bit formats.
void Channels(spa_video_format format, int* r, int* g, int* b) {
  const bool bgr = format == SPA_VIDEO_FORMAT_BGRx || format == SPA_VIDEO_FORMAT_BGRA;
  *r = bgr ? 2 : 0;
  *g = 1;
  *b = bgr ? 0 : 2;
}

void Paint(const Source& s, std::uint8_t* pixels, int stride) {
  for (int y = 0; y < s.height; ++y) {
    std::uint8_t* row = pixels + std::size_t(y) * std::size_t(stride);
    if (s.format == SPA_VIDEO_FORMAT_YUY2) {
      std::memset(row, 0x80, std::size_t(s.width) * 2);
      continue;
    }
    int r, g, b;
    Channels(s.format, &r, &g, &b);
    for (int x = 0; x < s.width; ++x) {
      const std::uint32_t c = qvrtest::TestCardPixel(s.seed, x, y);
      row[x * 4 + r] = std::uint8_t(c >> 16);
      row[x * 4 + g] = std::uint8_t(c >> 8);
      row[x * 4 + b] = std::uint8_t(c);
      row[x * 4 + 3] = 0xFF;
    }
  }
}

int BytesPerPixel(spa_video_format format) {
  return format == SPA_VIDEO_FORMAT_YUY2 ? 2 : 4;
}

void OnProcess(void* data) {
  auto* s = static_cast<Source*>(data);
  pw_buffer* buffer = pw_stream_dequeue_buffer(s->stream);
  if (!buffer)
    return;
  spa_data& d = buffer->buffer->datas[0];
  if (d.data) {
    const int stride = s->width * BytesPerPixel(s->format);
    Paint(*s, static_cast<std::uint8_t*>(d.data), stride);
    d.chunk->offset = 0;
    d.chunk->stride = s->format == SPA_VIDEO_FORMAT_BGRA ? 0 : stride;
    d.chunk->size = std::uint32_t(stride * s->height);
  }
  pw_stream_queue_buffer(s->stream, buffer);
}

void OnParamChanged(void* data, std::uint32_t id, const spa_pod* param) {
  auto* s = static_cast<Source*>(data);
  if (id != SPA_PARAM_Format || !param)
    return;
  const int stride = s->width * BytesPerPixel(s->format);
  std::uint8_t buffer[256];
  spa_pod_builder builder;
  spa_pod_builder_init(&builder, buffer, sizeof buffer);
  spa_pod_frame frame;
  spa_pod_builder_push_object(&builder, &frame, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers);
  spa_pod_builder_add(&builder, SPA_PARAM_BUFFERS_buffers, SPA_POD_CHOICE_RANGE_Int(4, 2, 16),
                      SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size,
                      SPA_POD_Int(stride * s->height), SPA_PARAM_BUFFERS_stride,
                      SPA_POD_Int(stride), SPA_PARAM_BUFFERS_dataType,
                      SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr)), 0);
  const spa_pod* params[] = {static_cast<spa_pod*>(spa_pod_builder_pop(&builder, &frame))};
  pw_stream_update_params(s->stream, params, 1);
}

void OnStateChanged(void* data, pw_stream_state, pw_stream_state state, const char*) {
  auto* s = static_cast<Source*>(data);
  if (!s->announced && state >= PW_STREAM_STATE_PAUSED) {
    std::printf("%u\n", pw_stream_get_node_id(s->stream));
    std::fflush(stdout);
    s->announced = true;
  }
  if (state == PW_STREAM_STATE_STREAMING && !s->streaming)
    s->framesLeft = s->frames;
  s->streaming = state == PW_STREAM_STATE_STREAMING;
}

void OnTimer(void* data, std::uint64_t) {
  auto* s = static_cast<Source*>(data);
  if (!s->streaming || s->framesLeft == 0)
    return;
  if (s->framesLeft > 0)
    --s->framesLeft;
  pw_stream_trigger_process(s->stream);
}

void OnSignal(void* data, int) {
  pw_main_loop_quit(static_cast<Source*>(data)->loop);
}

spa_video_format ParseFormat(const std::string& name) {
  if (name == "BGRx")
    return SPA_VIDEO_FORMAT_BGRx;
  if (name == "BGRA")
    return SPA_VIDEO_FORMAT_BGRA;
  if (name == "RGBx")
    return SPA_VIDEO_FORMAT_RGBx;
  if (name == "RGBA")
    return SPA_VIDEO_FORMAT_RGBA;
  if (name == "YUY2")
    return SPA_VIDEO_FORMAT_YUY2;
  std::fprintf(stderr, "testcard-source: unknown format %s\n", name.c_str());
  std::exit(2);
}

} // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: testcard-source NAME WIDTH HEIGHT [FORMAT [SEED [FRAMES]]]\n");
    return 2;
  }
  pw_init(&argc, &argv);
  Source s;
  s.width = std::atoi(argv[2]);
  s.height = std::atoi(argv[3]);
  if (argc > 4)
    s.format = ParseFormat(argv[4]);
  if (argc > 5)
    s.seed = std::uint32_t(std::atoi(argv[5]));
  if (argc > 6)
    s.frames = std::atol(argv[6]);

  s.loop = pw_main_loop_new(nullptr);
  pw_loop* loop = pw_main_loop_get_loop(s.loop);
  pw_loop_add_signal(loop, SIGTERM, OnSignal, &s);
  pw_loop_add_signal(loop, SIGINT, OnSignal, &s);

  pw_stream_events events{};
  events.version = PW_VERSION_STREAM_EVENTS;
  events.state_changed = OnStateChanged;
  events.param_changed = OnParamChanged;
  events.process = OnProcess;
  s.stream =
      pw_stream_new_simple(loop, argv[1],
                           pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_NODE_NAME,
                                             argv[1], PW_KEY_MEDIA_TYPE, "Video", nullptr),
                           &events, &s);

  std::uint8_t buffer[512];
  spa_pod_builder builder;
  spa_pod_builder_init(&builder, buffer, sizeof buffer);
  spa_rectangle size{std::uint32_t(s.width), std::uint32_t(s.height)};
  spa_fraction rate{30, 1};
  spa_pod_frame frame;
  spa_pod_builder_push_object(&builder, &frame, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
  spa_pod_builder_add(&builder, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
                      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
                      SPA_FORMAT_VIDEO_format, SPA_POD_Id(s.format), SPA_FORMAT_VIDEO_size,
                      SPA_POD_Rectangle(&size), SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate),
                      0);
  const spa_pod* params[] = {static_cast<spa_pod*>(spa_pod_builder_pop(&builder, &frame))};
  if (pw_stream_connect(s.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                        pw_stream_flags(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS), params,
                        1) < 0) {
    std::fprintf(stderr, "testcard-source: cannot connect to PipeWire\n");
    return 1;
  }
  s.timer = pw_loop_add_timer(loop, OnTimer, &s);
  timespec first{0, 1}, interval{0, 1000000000 / 30};
  pw_loop_update_timer(loop, s.timer, &first, &interval, false);
  pw_main_loop_run(s.loop);
  pw_stream_destroy(s.stream);
  pw_main_loop_destroy(s.loop);
  pw_deinit();
  return 0;
}
