// Tick accuracy of the capture component's timer: ticks at 40 ms for 10 s with an empty handler,
// and the mean, standard deviation and largest excess of each tick period over the interval.
#include "QVR_SC.h"
#include "vcl/MessageQueue.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cmath>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

void TickAccuracy(benchmark::State& state) {
  const std::uint16_t interval = std::uint16_t(state.range(0));
  const auto span = std::chrono::seconds(10);
  for (auto _ : state) {
    std::vector<Clock::time_point> ticks;
    QVR_SC::TQVR_SCRCAP timer(nullptr);
    timer.SetInterval(interval);
    timer.SetOnTimer([&](vcl::TObject*) { ticks.push_back(Clock::now()); });
    timer.SetEnabled(true);
    const auto end = Clock::now() + span;
    while (Clock::now() < end)
      vcl::Application().HandleMessage();
    timer.SetEnabled(false);

    std::vector<double> excess;
    for (std::size_t k = 1; k < ticks.size(); ++k)
      excess.push_back(std::chrono::duration<double, std::milli>(ticks[k] - ticks[k - 1]).count() -
                       interval);
    double mean = 0, worst = 0, squares = 0;
    for (double e : excess) {
      mean += e;
      worst = std::max(worst, e);
    }
    mean /= double(excess.size());
    for (double e : excess)
      squares += (e - mean) * (e - mean);
    state.counters["ticks"] = double(ticks.size());
    state.counters["mean_ms"] = mean;
    state.counters["sd_ms"] = std::sqrt(squares / double(excess.size()));
    state.counters["max_ms"] = worst;
  }
}

BENCHMARK(TickAccuracy)->Arg(40)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
