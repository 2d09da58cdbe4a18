// beep-flash SINK COUNT EVERY: plays COUNT beeps (1 kHz, 100 ms) into the sound server's SINK,
// the first after one second and then one every EVERY seconds, and turns the X screen white for
// 100 ms at the moment each beep is heard (when the server says the beep's first sample plays),
// black otherwise. One program does both, so that no process start comes between a beep and its
// flash: a recording of the screen and the sink should show each beep with its flash.
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <numbers>
#include <pulse/simple.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>
#include <xcb/xcb.h>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRate = 48000;
constexpr int kChunk = kRate / 100; // 10 ms
constexpr double kBeepSeconds = 0.1;

// Turns the root window white or black at the times it is given.
class Flasher {
public:
  Flasher() : connection_(xcb_connect(nullptr, nullptr)) {
    if (xcb_connection_has_error(connection_))
      throw std::runtime_error("cannot connect to the X display");
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    Paint(false);
    thread_ = std::thread([this] { Run(); });
  }
  ~Flasher() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    thread_.join();
    xcb_disconnect(connection_);
  }
  void FlashAt(Clock::time_point at) {
    {
      std::lock_guard lock(mutex_);
      times_.push_back(at);
    }
    wake_.notify_all();
  }

private:
  void Paint(bool white) {
    const std::uint32_t pixel = white ? screen_->white_pixel : screen_->black_pixel;
    xcb_change_window_attributes(connection_, screen_->root, XCB_CW_BACK_PIXEL, &pixel);
    xcb_clear_area(connection_, 0, screen_->root, 0, 0, 0, 0);
    // A round trip: the server has painted when it answers.
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
  }
  void Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return done_ || !times_.empty(); });
      if (times_.empty())
        return;
      const Clock::time_point at = times_.front();
      times_.pop_front();
      lock.unlock();
      std::this_thread::sleep_until(at);
      Paint(true);
      std::this_thread::sleep_until(at + std::chrono::milliseconds(100));
      Paint(false);
      lock.lock();
    }
  }

  xcb_connection_t* connection_;
  xcb_screen_t* screen_ = nullptr;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Clock::time_point> times_;
  bool done_ = false;
  std::thread thread_;
};

} // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: beep-flash SINK COUNT EVERY\n");
    return 2;
  }
  const std::string sink = argv[1];
  const int count = std::atoi(argv[2]);
  const double every = std::atof(argv[3]);
  try {
    Flasher flasher;
    const pa_sample_spec spec{PA_SAMPLE_S16LE, kRate, 2};
    // A short buffer: the latency the server reports is then small and exact.
    pa_buffer_attr attr{};
    attr.maxlength = std::uint32_t(-1);
    attr.tlength = kRate / 50 * 4;
    attr.prebuf = std::uint32_t(-1);
    attr.minreq = std::uint32_t(-1);
    attr.fragsize = std::uint32_t(-1);
    int error = 0;
    const std::unique_ptr<pa_simple, void (*)(pa_simple*)> owner(
        pa_simple_new(nullptr, "beep-flash", PA_STREAM_PLAYBACK, sink.c_str(), "beeps", &spec,
                      nullptr, &attr, &error),
        pa_simple_free);
    pa_simple* stream = owner.get();
    if (!stream) {
      std::fprintf(stderr, "beep-flash: cannot play into %s: error %d\n", sink.c_str(), error);
      return 1;
    }
    std::vector<long> beeps;
    for (int k = 0; k < count; ++k)
      beeps.push_back(std::lround((1 + k * every) * kRate));
    const long total = beeps.back() + kRate;
    std::vector<std::int16_t> chunk(kChunk * 2);
    for (long at = 0; at < total; at += kChunk) {
      long beepStart = -1;
      for (int j = 0; j < kChunk; ++j) {
        double v = 0;
        for (long b : beeps) {
          if (at + j >= b && at + j < b + long(kBeepSeconds * kRate))
            v = 0.5 * std::sin(2 * std::numbers::pi * 1000 * double(at + j - b) / kRate);
          if (at + j == b)
            beepStart = b;
        }
        chunk[2 * j] = chunk[2 * j + 1] = std::int16_t(std::lround(v * 32767));
      }
      if (pa_simple_write(stream, chunk.data(), chunk.size() * 2, &error) < 0) {
        std::fprintf(stderr, "beep-flash: playing failed: error %d\n", error);
        return 1;
      }
      if (beepStart >= 0) {
        // The latency is how long until the last sample written plays; the beep starts before it.
        const pa_usec_t latency = pa_simple_get_latency(stream, &error);
        const auto after = std::chrono::microseconds((at + kChunk - beepStart) * 1000000 / kRate);
        flasher.FlashAt(Clock::now() + std::chrono::microseconds(latency) - after);
      }
    }
    pa_simple_drain(stream, &error);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "beep-flash: %s\n", e.what());
    return 1;
  }
  return 0;
}
