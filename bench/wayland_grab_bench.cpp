// Grabs of a whole output from the Wayland compositor of $WAYLAND_DISPLAY (scripts/bench wayland
// starts a headless sway at 1920 x 1080): the grab alone, landing in the holder's shared memory,
// and the grab with the conversion into a DIB as the recorder takes a frame. Beside the wall time
// of each, the compositor's CPU time per grab, read from /proc for the process whose id is in
// $QVR_COMPOSITOR_PID: the share of a grab that is the compositor's copy.
#include "Desktop.h"
#include "QVR_DIB.h"
#include "QVR_sCap.h"
#include "display/Display.h"
#include "vcl/Screen.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using qvrbench::Desktop;

Desktop& TheDesktop() {
  const char* name = std::getenv("WAYLAND_DISPLAY");
  static Desktop desktop(display::OpenWaylandDisplay(name ? name : ""));
  return desktop;
}

// User and system CPU seconds of the compositor so far; 0 when its process is not known.
double CompositorSeconds() {
  const char* pid = std::getenv("QVR_COMPOSITOR_PID");
  if (!pid)
    return 0;
  std::ifstream in(std::string("/proc/") + pid + "/stat");
  std::string line;
  std::getline(in, line);
  // The fields after the command's name, which is in parentheses and may hold spaces.
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int k = 3; fields >> field && k <= 15; ++k)
    if (k == 14 || k == 15)
      ticks += std::stod(field);
  return ticks / double(sysconf(_SC_CLK_TCK));
}

template <class Grab> void Measure(benchmark::State& state, Grab grab) {
  Desktop& d = TheDesktop();
  const double before = CompositorSeconds();
  for (auto _ : state)
    grab(d);
  state.counters["compositor_ms"] =
      benchmark::Counter(1000 * (CompositorSeconds() - before) / double(state.iterations()));
}

void BM_WaylandGrab(benchmark::State& state) {
  Measure(state, [](Desktop& d) { display::Current().Grab({0, 0}, d.holder.Surface()); });
}

void BM_WaylandGrabAndConvert(benchmark::State& state) {
  Measure(state, [](Desktop& d) {
    QVR_sCap::CaptureScreenDIB(d.holder, false, d.info.data(), d.bits.data(), 0);
  });
}

BENCHMARK(BM_WaylandGrab)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WaylandGrabAndConvert)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
