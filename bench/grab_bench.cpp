// Grab and conversion of a full 1920 x 1080 screen on a private Xvfb at depth 24, against a
// memcpy of the same bytes; and the cursor: kept between grabs, against fetched for each.
#include "Desktop.h"
#include "QVR_AVI.h"
#include "QVR_DIB.h"
#include "QVR_sCap.h"
#include "Xvfb.h"
#include "display/Display.h"
#include "vcl/Screen.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

using qvrbench::Desktop;

qvrtest::Xvfb& TheServer() {
  static qvrtest::Xvfb server{kWidth, kHeight, 24};
  return server;
}

// The server outlives the desktop: it is made first, so it is destroyed last.
Desktop& TheDesktop() {
  static Desktop desktop(display::OpenX11Display(TheServer().Name()));
  return desktop;
}

std::size_t ScreenBytes() {
  return std::size_t(kWidth) * kHeight * 4;
}

void BM_GrabIntoBitmap(benchmark::State& state) {
  Desktop& d = TheDesktop();
  for (auto _ : state)
    display::Current().Grab({0, 0}, d.holder.Surface());
  state.SetBytesProcessed(std::int64_t(state.iterations() * ScreenBytes()));
}

void BM_CaptureScreenNewBitmap(benchmark::State& state) {
  TheDesktop();
  for (auto _ : state)
    benchmark::DoNotOptimize(QVR_sCap::CaptureScreen());
  state.SetBytesProcessed(std::int64_t(state.iterations() * ScreenBytes()));
}

void BM_ConvertTo24BitDib(benchmark::State& state) {
  Desktop& d = TheDesktop();
  for (auto _ : state)
    QVR_DIB::InternalGetDIB(d.holder.Handle(), nullptr, d.info.data(), d.bits.data(), 0);
  state.SetBytesProcessed(std::int64_t(state.iterations() * ScreenBytes()));
}

// Every pixel differs from the previous conversion's, as in a frame where everything moved: two
// pictures converted by turns into one DIB.
void BM_ConvertChangedPicture(benchmark::State& state) {
  Desktop& d = TheDesktop();
  vcl::TBitmap pictures[2];
  for (int k = 0; k < 2; ++k) {
    pictures[k].Assign(d.holder);
    for (std::int32_t y = 0; y < pictures[k].Height(); ++y)
      std::memset(pictures[k].ScanLine(y), 0x40 + 0x80 * k, std::size_t(kWidth) * 4);
  }
  int k = 0;
  for (auto _ : state) {
    QVR_DIB::InternalGetDIB(pictures[k].Handle(), nullptr, d.info.data(), d.bits.data(), 0);
    k ^= 1;
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * ScreenBytes()));
}

// As the recorder takes a frame: each band converted while the server copies the next.
void BM_GrabAndConvert(benchmark::State& state) {
  Desktop& d = TheDesktop();
  for (auto _ : state)
    QVR_sCap::CaptureScreenDIB(d.holder, false, d.info.data(), d.bits.data(), 0);
  state.SetBytesProcessed(std::int64_t(state.iterations() * ScreenBytes()));
}

void BM_Memcpy(benchmark::State& state) {
  std::vector<std::uint8_t> from(ScreenBytes(), 1), to(ScreenBytes());
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), from.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * ScreenBytes()));
}

// The cursor image as the display gives it, kept until the cursor changes.
void BM_CursorKept(benchmark::State& state) {
  TheDesktop();
  for (auto _ : state)
    benchmark::DoNotOptimize(display::Current().Cursor());
}

// The cursor image fetched from the server for every frame, as it was before it was kept.
void BM_CursorFetchedEachTime(benchmark::State& state) {
  TheDesktop();
  xcb_connection_t* c = xcb_connect(TheServer().Name().c_str(), nullptr);
  xcb_xfixes_query_version_reply_t* version = xcb_xfixes_query_version_reply(
      c, xcb_xfixes_query_version(c, XCB_XFIXES_MAJOR_VERSION, XCB_XFIXES_MINOR_VERSION), nullptr);
  std::free(version);
  for (auto _ : state) {
    auto* reply = xcb_xfixes_get_cursor_image_reply(c, xcb_xfixes_get_cursor_image(c), nullptr);
    const std::uint32_t* pixels = xcb_xfixes_get_cursor_image_cursor_image(reply);
    std::vector<std::uint32_t> argb(pixels, pixels + std::size_t(reply->width) * reply->height);
    benchmark::DoNotOptimize(argb.data());
    std::free(reply);
  }
  xcb_disconnect(c);
}

// A frame with the cursor, as the recorder takes it: the grab into the holder, the cursor
// painted in.
void BM_GrabWithCursor(benchmark::State& state) {
  Desktop& d = TheDesktop();
  QVR_AVI::bmHolder = std::make_unique<vcl::TBitmap>();
  QVR_AVI::bmHolder->SetSize(d.holder.Width(), d.holder.Height());
  for (auto _ : state)
    QVR_sCap::CaptureScreenWithMouse(QVR_AVI::bmHolder.get());
  QVR_AVI::bmHolder.reset();
  state.SetBytesProcessed(std::int64_t(state.iterations() * ScreenBytes()));
}

BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GrabIntoBitmap)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CaptureScreenNewBitmap)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConvertTo24BitDib)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConvertChangedPicture)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GrabAndConvert)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CursorKept)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CursorFetchedEachTime)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GrabWithCursor)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
