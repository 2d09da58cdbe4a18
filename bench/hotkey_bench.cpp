// Hot-key latency on a private Xvfb: from a key press that the benchmark sends through XTEST to
// OnHotKey running in the main thread, which waits on the message queue's descriptor as an event
// loop would. 200 presses; median, 99th percentile and largest latency.
#include "QVR_SC.h"
#include "Xvfb.h"
#include "display/Display.h"
#include "vcl/MessageQueue.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <vector>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xtest.h>

namespace {

using Clock = std::chrono::steady_clock;
constexpr xcb_keysym_t XK_F9 = 0xffc6;

// A second client that presses keys through XTEST, as a person at the keyboard would.
class Keyboard {
public:
  explicit Keyboard(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
    if (xcb_connection_has_error(c_))
      throw std::runtime_error("cannot open " + display);
    xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(c_);
    xcb_keycode_t* codes = xcb_key_symbols_get_keycode(symbols, XK_F9);
    f9_ = codes ? codes[0] : 0;
    std::free(codes);
    xcb_key_symbols_free(symbols);
  }
  ~Keyboard() { xcb_disconnect(c_); }
  void PressF9() {
    xcb_test_fake_input(c_, XCB_KEY_PRESS, f9_, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_test_fake_input(c_, XCB_KEY_RELEASE, f9_, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_flush(c_);
  }

private:
  xcb_connection_t* c_;
  xcb_keycode_t f9_ = 0;
};

double Percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, std::size_t(p * double(values.size())))];
}

void HotKeyLatency(benchmark::State& state) {
  qvrtest::Xvfb xvfb(640, 480, 24);
  display::Install(display::OpenX11Display(xvfb.Name()));
  Keyboard keyboard(xvfb.Name());
  for (auto _ : state) {
    QVR_SC::TQVR_SCRCAP capture(nullptr);
    if (!capture.AddHotKey(QVR_SC::vkF9, 0).Registered)
      throw std::runtime_error("F9 could not be registered");
    bool pressed = false;
    Clock::time_point arrived;
    capture.SetOnHotKey([&](vcl::TObject*, std::int32_t) {
      arrived = Clock::now();
      pressed = true;
    });
    std::vector<double> latencies;
    for (int k = 0; k < 200; ++k) {
      pressed = false;
      const auto sent = Clock::now();
      keyboard.PressF9();
      const auto deadline = sent + std::chrono::seconds(10);
      while (!pressed) {
        if (Clock::now() > deadline)
          throw std::runtime_error("press " + std::to_string(k) + " did not arrive");
        pollfd queue{vcl::Application().MessageFd(), POLLIN, 0};
        poll(&queue, 1, 100);
        vcl::Application().ProcessMessages();
      }
      latencies.push_back(std::chrono::duration<double, std::milli>(arrived - sent).count());
    }
    state.counters["presses"] = double(latencies.size());
    state.counters["median_ms"] = Percentile(latencies, 0.5);
    state.counters["p99_ms"] = Percentile(latencies, 0.99);
    state.counters["max_ms"] = Percentile(latencies, 1.0);
  }
  display::Install(nullptr);
}

BENCHMARK(HotKeyLatency)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
