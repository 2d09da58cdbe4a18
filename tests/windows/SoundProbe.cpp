// Records the default input through the sound backend for a while and reports on standard output,
// once at the end: "packets N frames F late-min A late-max B lost L", where late is how long
// before the moment a packet was taken its last frame was heard, in milliseconds (stamps on the
// monotonic clock make it small and never negative). The sound test reads it.
// usage: sound-probe SECONDS
#include "audio/Audio.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <thread>

namespace {

std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: sound-probe SECONDS\n");
    return 2;
  }
  try {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[1]));
    const auto capture = audio::Connect()->Open(audio::Request{false, true});
    std::vector<std::vector<audio::Packet>> taken;
    long long packets = 0, frames = 0;
    std::int64_t lateMin = std::numeric_limits<std::int64_t>::max(), lateMax = 0;
    while (std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      capture->Take(taken);
      const std::int64_t now = Now();
      for (const audio::Packet& p : taken.at(0)) {
        const auto n = static_cast<std::int64_t>(p.samples.size() / audio::kChannels);
        const std::int64_t late = now - (p.heardAt + n * 1'000'000'000 / audio::kRate);
        lateMin = std::min(lateMin, late);
        lateMax = std::max(lateMax, late);
        ++packets;
        frames += n;
      }
    }
    std::printf("packets %lld frames %lld late-min %lld late-max %lld lost %s\n", packets, frames,
                static_cast<long long>(lateMin / 1'000'000),
                static_cast<long long>(lateMax / 1'000'000),
                capture->Lost().empty() ? "no" : "yes");
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sound-probe: %s\n", e.what());
    return 1;
  }
}
