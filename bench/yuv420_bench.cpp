// Converting a 1920x1080 or 3840x2160 frame of DIB pixels into the H.264 encoder's 4:2:0 planes:
// our row converter beside libswscale (as the codec would call it), for each pixel format the
// recorder makes.
#include "avifile/codecs/Yuv420.h"

#include <benchmark/benchmark.h>
#include <cstdint>
#include <random>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}

namespace {

using avifile::codecs::Yuv420Converter;
using Pixels = Yuv420Converter::Pixels;

// The two formats not named here, Rgb565 and Rgb555, take 2 bytes; a new format would also get 2
// unless it is added.
int BytesPerPixel(Pixels p) {
  return p == Pixels::Bgrx32 ? 4 : p == Pixels::Bgr24 ? 3 : 2;
}

// The names follow byte order in memory: Bgrx32 is blue, green, red and an ignored byte, hence
// BGR0 and not a format with alpha.
AVPixelFormat SwsPixels(Pixels p) {
  switch (p) {
  case Pixels::Bgrx32:
    return AV_PIX_FMT_BGR0;
  case Pixels::Bgr24:
    return AV_PIX_FMT_BGR24;
  case Pixels::Rgb565:
    return AV_PIX_FMT_RGB565LE;
  case Pixels::Rgb555:
    return AV_PIX_FMT_RGB555LE;
  }
  return AV_PIX_FMT_NONE;
}

// A desktop-like picture: flat areas with noisy edges, the same on every run.
struct Frame {
  // Members are initialised in the order they are declared, so width and height must stay ahead of
  // stride, and stride ahead of bits. Rows carry no padding: at widths of 1920 and 3840 each
  // format's row is already a multiple of four bytes, as a DIB requires.
  Frame(Pixels p, const benchmark::State& state)
      : width(int(state.range(0))), height(int(state.range(1))), stride(width * BytesPerPixel(p)),
        bits(std::size_t(stride) * std::size_t(height)) {
    std::mt19937 random(1);
    // Every seventh run of 64 bytes is noise (bytes 0 to 63, then 448 to 511); the rest hold a
    // value that rises by one every 4096 bytes and wraps after 256 steps.
    for (std::size_t i = 0; i < bits.size(); ++i)
      bits[i] = (i / 64) % 7 == 0 ? std::uint8_t(random()) : std::uint8_t(i / 4096);
    y.resize(std::size_t(width) * std::size_t(height));
    // One chroma sample serves 2x2 pixels: 1920x1080 gives 2073600 luma bytes and 518400 in each
    // of u and v. This needs an even width and height.
    u.resize(y.size() / 4);
    v.resize(y.size() / 4);
  }
  // Bottom-up rows, as DIBs store them.
  const std::uint8_t* Top() const {
    // The picture's top row is the last in memory: for Bgrx32 at 1920x1080 it starts at byte 1079
    // * 7680 = 8286720. Readers step from it by the negative stride and end at the start of bits.
    return bits.data() + std::size_t(height - 1) * std::size_t(stride);
  }
  int width, height, stride;
  std::vector<std::uint8_t> bits, y, u, v;
  int strides[3] = {width, width / 2, width / 2};
};

void Convert(benchmark::State& state, Pixels p, bool plain) {
  Frame f(p, state);
  std::uint8_t* planes[3] = {f.y.data(), f.u.data(), f.v.data()};
  // Built before the loop, so that only the conversion itself is timed.
  Yuv420Converter converter(p, std::uint32_t(f.width), std::uint32_t(f.height), plain);
  for (auto _ : state) {
    converter.Convert(f.Top(), -f.stride, planes, f.strides);
    benchmark::DoNotOptimize(f.y.data());
  }
  // One item is one frame, so the reported items per second are frames per second.
  state.SetItemsProcessed(state.iterations());
}

void Ours(benchmark::State& state, Pixels p) {
  Convert(state, p, false);
}

// The loops that processors without AVX2 run.
void Plain(benchmark::State& state, Pixels p) {
  Convert(state, p, true);
}

void Swscale(benchmark::State& state, Pixels p) {
  Frame f(p, state);
  std::uint8_t* planes[3] = {f.y.data(), f.u.data(), f.v.data()};
  // Source and destination have the same size, so the work is colour conversion and chroma
  // reduction without resizing the picture.
  SwsContext* sws = sws_getContext(f.width, f.height, SwsPixels(p), f.width, f.height,
                                   AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
  const std::uint8_t* top = f.Top();
  const int stride = -f.stride;
  for (auto _ : state) {
    sws_scale(sws, &top, &stride, 0, f.height, planes, f.strides);
    benchmark::DoNotOptimize(f.y.data());
  }
  sws_freeContext(sws);
  state.SetItemsProcessed(state.iterations());
}

// Each at 1920x1080 and 3840x2160.
#define QVR_SIZES ->Args({1920, 1080})->Args({3840, 2160})
BENCHMARK_CAPTURE(Ours, bgrx32, Pixels::Bgrx32) QVR_SIZES;
BENCHMARK_CAPTURE(Swscale, bgrx32, Pixels::Bgrx32) QVR_SIZES;
BENCHMARK_CAPTURE(Ours, bgr24, Pixels::Bgr24) QVR_SIZES;
BENCHMARK_CAPTURE(Swscale, bgr24, Pixels::Bgr24) QVR_SIZES;
BENCHMARK_CAPTURE(Ours, rgb565, Pixels::Rgb565) QVR_SIZES;
BENCHMARK_CAPTURE(Swscale, rgb565, Pixels::Rgb565) QVR_SIZES;
BENCHMARK_CAPTURE(Ours, rgb555, Pixels::Rgb555) QVR_SIZES;
BENCHMARK_CAPTURE(Swscale, rgb555, Pixels::Rgb555) QVR_SIZES;
// The plain loops run at the smaller size only; compare them with the Ours results for 1920x1080.
BENCHMARK_CAPTURE(Plain, bgrx32, Pixels::Bgrx32)->Args({1920, 1080});
BENCHMARK_CAPTURE(Plain, bgr24, Pixels::Bgr24)->Args({1920, 1080});
BENCHMARK_CAPTURE(Plain, rgb565, Pixels::Rgb565)->Args({1920, 1080});

} // namespace

BENCHMARK_MAIN();
