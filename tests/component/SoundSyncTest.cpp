#include "SoundSync.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace {

using QVR_AVI::SoundSync;

constexpr std::int64_t kSecond = 1000000000;
constexpr std::int64_t kRate = SoundSync::kRate;
// Each sample says where it was heard: its place on the timeline, modulo this, plus one (0 is
// silence).
constexpr std::int64_t kWrap = 20000;

// A sound device whose clock may run fast or slow, that may fall silent for a while, stamping
// its packets with a jittery estimate of when their first sample was heard; and a recorder that
// takes frames at 30 per second (a little late each, at random), marks them and writes the sound
// that has settled, as the recorder does.
struct Simulation {
  double drift = 0;             // the device's clock: 0.005 runs 0.5 % fast
  std::int64_t jitter = 0;      // of the stamps, in ns either way
  std::int64_t deviceStart = 0; // when the device's first sample is heard, from the first frame
  std::int64_t gapFrom = -1, gapTo = -1; // heard times whose packets never come
  std::int64_t seconds = 20;

  // For every sample written (after the first second), how far from its right place it came
  // from, in samples; silence counted apart.
  std::vector<std::int64_t> errors;
  std::int64_t silent = 0;
  std::int64_t written = 0;

  void Run() {
    constexpr std::int64_t kPeriod = kSecond / 30;
    constexpr std::int64_t kPacket = 960; // 20 ms
    constexpr std::int64_t kLatency = 30 * kSecond / 1000;
    constexpr std::int64_t kSettle = kRate / 5; // the recorder stays 200 ms behind
    const std::int64_t t0 = 1000 * kSecond;
    std::mt19937 random(7);
    std::uniform_int_distribution<std::int64_t> late(0, 5 * kSecond / 1000);
    std::uniform_int_distribution<std::int64_t> noise(-jitter, jitter);
    SoundSync sync(1);
    std::vector<std::int64_t> frameTimes;
    std::int64_t nextSample = 0; // the device's next sample
    const double samplePeriod = double(kSecond) / (double(kRate) * (1 + drift));
    auto heard = [&](std::int64_t k) {
      return t0 + deviceStart + std::int64_t(std::llround(double(k) * samplePeriod));
    };
    const std::int64_t frames = seconds * 30;
    for (std::int64_t n = 0; n < frames; ++n) {
      const std::int64_t t = t0 + n * kPeriod + late(random);
      frameTimes.push_back(t);
      // The packets delivered by now.
      for (;;) {
        const std::int64_t first = heard(nextSample);
        if (heard(nextSample + kPacket) + kLatency > t)
          break;
        std::vector<std::int16_t> packet;
        for (std::int64_t k = 0; k < kPacket; ++k) {
          const auto v = std::int16_t(SoundSync::PlaceOf(heard(nextSample + k)) % kWrap + 1);
          packet.push_back(v);
          packet.push_back(v);
        }
        if (!(first - t0 >= gapFrom && first - t0 < gapTo))
          sync.Add(0, first + noise(random), packet);
        nextSample += kPacket;
      }
      const std::int64_t due = n * kRate / 30;
      sync.Mark(t, due - written);
      const std::int64_t take = std::max<std::int64_t>(0, due - kSettle - written);
      Check(sync.Take(std::size_t(take)), frameTimes);
    }
  }

  void Check(const std::vector<std::int16_t>& samples,
             const std::vector<std::int64_t>& frameTimes) {
    for (std::size_t j = 0; j < samples.size() / 2; ++j, ++written) {
      // The moment the file's sample stands for: its frame's moment and how far into the frame.
      const std::int64_t frame = written * 30 / kRate;
      const std::int64_t into = written * kSecond / kRate - frame * kSecond / 30;
      const std::int64_t moment = frameTimes[std::size_t(frame)] + into;
      if (written < kRate)
        continue;
      if (samples[2 * j] == 0) {
        ++silent;
        continue;
      }
      std::int64_t error = (samples[2 * j] - 1) - SoundSync::PlaceOf(moment) % kWrap;
      error = (error + kWrap + kWrap / 2) % kWrap - kWrap / 2;
      errors.push_back(error);
    }
  }

  double WorstMs() const {
    std::int64_t worst = 0;
    for (std::int64_t e : errors)
      worst = std::max(worst, std::abs(e));
    return double(worst) * 1000 / kRate;
  }
  double MedianMs() const {
    std::vector<std::int64_t> sorted = errors;
    std::sort(sorted.begin(), sorted.end());
    return sorted.empty() ? 0 : double(sorted[sorted.size() / 2]) * 1000 / kRate;
  }
};

TEST(SoundSync, SoundStaysWithThePicturesWhateverTheDevicesClockDoes) {
  struct Case {
    const char* name;
    double drift;
    std::int64_t jitterMs;
    std::int64_t seconds;
    double worstMs, medianMs; // the largest error allowed, and the largest median
  } cases[] = {
      // Frames are taken up to 5 ms late, at random: the sound follows them on average, leaving
      // alone an offset of a few milliseconds.
      {"a true clock", 0, 0, 20, 10, 5},
      {"jittery stamps", 0, 4, 20, 10, 5},
      // A clock 0.5 % off (far more than real devices drift) is followed once the stamps, over
      // half a second, put it 20 ms off: it stays about that far.
      {"0.5 % fast, five minutes", 0.005, 2, 300, 35, 25},
      {"0.5 % slow, five minutes", -0.005, 2, 300, 35, 25},
      // Beyond what a sample now and then can follow: mended at once each time the stamps,
      // smoothed, put it 40 ms off (a few milliseconds later than the stamps alone would).
      {"2 % fast", 0.02, 2, 60, 55, 30},
      {"2 % slow", -0.02, 2, 60, 55, 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Simulation sim;
    sim.drift = c.drift;
    sim.jitter = c.jitterMs * kSecond / 1000;
    sim.seconds = c.seconds;
    sim.Run();
    EXPECT_LE(sim.WorstMs(), c.worstMs);
    EXPECT_LE(std::abs(sim.MedianMs()), c.medianMs);
    // No silence where sound was heard, beyond the mends at once of a fast drift.
    EXPECT_LE(sim.silent, std::abs(c.drift) > 0.01 ? sim.written / 50 : 0);
  }
}

TEST(SoundSync, GapsAreSilenceOfTheirLengthAndStartsAreAligned) {
  struct Case {
    const char* name;
    std::int64_t deviceStartMs, gapFromMs, gapToMs;
  } cases[] = {
      {"sound from before the first frame", -3000, -1, -1},
      {"sound that starts late", 1500, -1, -1},
      {"a device that falls silent for half a second", 0, 5000, 5500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Simulation sim;
    sim.deviceStart = c.deviceStartMs * kSecond / 1000;
    sim.gapFrom = c.gapFromMs * kSecond / 1000;
    sim.gapTo = c.gapToMs * kSecond / 1000;
    sim.jitter = kSecond / 1000;
    sim.Run();
    EXPECT_LE(sim.WorstMs(), 10);
    // The silence the file has where nothing was heard: as long as that time, to a packet.
    const std::int64_t expected =
        c.gapFromMs >= 0 ? (c.gapToMs - c.gapFromMs) * kRate / 1000
                         : std::max<std::int64_t>(0, c.deviceStartMs - 1000) * kRate / 1000;
    EXPECT_NEAR(double(sim.silent), double(expected), double(kRate) / 50);
  }
}

TEST(SoundSync, SourcesAreMixedBySumWithClippingAndNothingComesBeforeTheFirstFrame) {
  SoundSync sync(2);
  EXPECT_EQ(sync.Take(4), std::vector<std::int16_t>(8, 0));
  const std::int64_t t = 100 * kSecond;
  auto constant = [](std::int16_t left, std::int16_t right) {
    std::vector<std::int16_t> samples;
    for (int k = 0; k < 4800; ++k) {
      samples.push_back(left);
      samples.push_back(right);
    }
    return samples;
  };
  sync.Add(0, t, constant(20000, 1000));
  sync.Add(1, t, constant(20000, -3000));
  sync.Mark(t, 0);
  const auto mixed = sync.Take(100);
  for (std::size_t k = 0; k < mixed.size(); k += 2) {
    EXPECT_EQ(mixed[k], 32767);
    EXPECT_EQ(mixed[k + 1], -2000);
  }
}

} // namespace
