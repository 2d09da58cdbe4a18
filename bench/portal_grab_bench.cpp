// Grabs of a 1920 x 1080 monitor shared through the screen-cast portal (scripts/bench portal
// starts a private portal with a test card source): the grab alone, which copies the newest frame
// PipeWire delivered into the holder, so its time is the latency from that frame's arrival; and
// the grab with the conversion into a DIB as the recorder takes a frame.
#include "Desktop.h"
#include "QVR_DIB.h"
#include "QVR_sCap.h"
#include "display/Display.h"
#include "vcl/Screen.h"

#include <benchmark/benchmark.h>
#include <memory>
#include <vector>

namespace {

using qvrbench::Desktop;

Desktop& TheDesktop() {
  static Desktop desktop(display::OpenPortalDisplay());
  return desktop;
}

void BM_PortalGrab(benchmark::State& state) {
  Desktop& d = TheDesktop();
  for (auto _ : state)
    display::Current().Grab({0, 0}, d.holder.Surface());
  state.counters["pixels"] = double(d.holder.Width()) * d.holder.Height();
}

void BM_PortalGrabAndConvert(benchmark::State& state) {
  Desktop& d = TheDesktop();
  for (auto _ : state)
    QVR_sCap::CaptureScreenDIB(d.holder, false, d.info.data(), d.bits.data(), 0);
}

BENCHMARK(BM_PortalGrab)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PortalGrabAndConvert)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
