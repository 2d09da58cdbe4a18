// The recording's x264 preset against scripted coder times: a machine whose coder takes a load
// (time / interval) at ultrafast, times each preset's cost, frame by frame. The controller
// climbs to slower presets only after a quiet stretch, drops at once from a late frame or a
// second near-late one in a row (only from a late one while the frames after a key frame
// settle), is never late twice in a row, and stops trying a preset that proved too slow for
// longer each time.
#include "avifile/codecs/PresetController.h"

#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using avifile::codecs::PresetController;

constexpr double kInterval = 1.0 / 30;

std::size_t Index(std::string_view name) {
  for (std::size_t k = 0; k < PresetController::kPresets.size(); ++k)
    if (PresetController::kPresets[k] == name)
      return k;
  ADD_FAILURE() << "no preset " << name;
  return 0;
}

struct Trace {
  std::vector<std::size_t> presets; // the preset each frame was coded at
  std::vector<double> loads;        // and the load it took
};

// Codes `frames` frames of 1280x720 at 30 fps; frame n takes base(n) * cost[preset] of the
// interval, where cost is the controller's own guess unless `cost` says otherwise.
Trace Simulate(int frames, const std::function<double(int)>& base,
               const std::vector<double>& cost = {PresetController::kCost.begin(),
                                                  PresetController::kCost.end()}) {
  PresetController controller(1280, 720, kInterval);
  Trace run;
  for (int n = 0; n < frames; ++n) {
    const std::size_t preset = controller.Preset();
    const double load = base(n) * cost[preset];
    run.presets.push_back(preset);
    run.loads.push_back(load);
    const bool changed = controller.Coded(load * kInterval);
    EXPECT_EQ(changed, controller.Preset() != preset) << "frame " << n;
    const bool nearTwice = load > PresetController::kBusy && n > 0 &&
                           run.presets[std::size_t(n) - 1] == preset &&
                           run.loads[std::size_t(n) - 1] > PresetController::kBusy;
    if ((load > 1 || nearTwice) && preset > 0) {
      EXPECT_LT(controller.Preset(), preset) << "frame " << n << " was late or near late twice";
    } else if (controller.Preset() > preset) {
      // A slower preset comes after a quiet stretch at this one.
      EXPECT_GE(n + 1, PresetController::kQuietFrames) << "frame " << n;
      for (int k = std::max(0, n + 1 - PresetController::kQuietFrames); k <= n; ++k) {
        EXPECT_EQ(run.presets[std::size_t(k)], preset) << "frame " << k;
        EXPECT_LT(run.loads[std::size_t(k)], PresetController::kQuiet) << "frame " << k;
      }
    }
    EXPECT_LE(controller.Preset(), preset + 1);
  }
  return run;
}

int LateInARow(const Trace& run) {
  int worst = 0, now = 0;
  for (double load : run.loads) {
    now = load > 1 ? now + 1 : 0;
    worst = std::max(worst, now);
  }
  return worst;
}

TEST(PresetController, StartsWhereTheFrameSizeAndRateAreSafe) {
  struct Case {
    std::uint32_t width, height;
    double fps;
    std::string_view preset;
  } cases[] = {
      {640, 480, 30, "veryfast"},    {1280, 720, 30, "veryfast"},   {1280, 720, 60, "superfast"},
      {1920, 1080, 30, "superfast"}, {1920, 1080, 60, "ultrafast"}, {3840, 2160, 30, "ultrafast"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(PresetController(c.width, c.height, 1 / c.fps).Name(), c.preset)
        << c.width << "x" << c.height << " at " << c.fps;
}

TEST(PresetController, MovesAsTheCoderTimesSay) {
  const std::size_t slowest = PresetController::kRecordingPresets - 1;
  struct Case {
    std::string name;
    std::function<double(int)> base;
    int frames;
    std::size_t last; // the preset of the last frame
  } cases[] = {
      // A fast machine climbs to the slowest recording preset and stays there.
      {"fast", [](int) { return 0.04; }, 300, slowest},
      // A slow one finds the preset that keeps it inside the interval, and none is late.
      {"slow", [](int) { return 0.3; }, 300, Index("veryfast")},
      {"very slow", [](int) { return 0.7; }, 300, Index("ultrafast")},
      // A burst of work drops to a preset that copes, and the quiet after it climbs again.
      {"burst", [](int n) { return n >= 200 && n < 260 ? 0.5 : 0.04; }, 600, slowest},
      // A still desktop codes only what changed, in no time: it drifts to the slowest.
      {"still", [](int n) { return n < 100 ? 0.3 : 0.002; }, 400, slowest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Trace run = Simulate(c.frames, c.base);
    EXPECT_EQ(run.presets.back(), c.last);
    EXPECT_LE(LateInARow(run), 1);
  }
  // The burst's first frame at the slowest preset is late; the next is coded at ultrafast.
  const Trace burst = Simulate(300, cases[3].base);
  EXPECT_EQ(burst.presets[199], slowest);
  EXPECT_GT(burst.loads[200], 1);
  EXPECT_EQ(burst.presets[201], Index("ultrafast"));
  EXPECT_LT(burst.loads[201], PresetController::kBusy);
}

// A key frame costs several frames' coding: only one later than kKeyLate intervals moves the
// preset (a still desktop's key frame every few seconds kept it from ever drifting slower).
TEST(PresetController, KeyFramesCountOnlyWhenLate) {
  PresetController controller(1280, 720, kInterval);
  const std::size_t start = controller.Preset();
  EXPECT_FALSE(controller.Coded(1.5 * kInterval, true));
  EXPECT_FALSE(controller.Coded(0.95 * PresetController::kKeyLate * kInterval, true));
  EXPECT_EQ(controller.Preset(), start);
  EXPECT_TRUE(controller.Coded(1.05 * PresetController::kKeyLate * kInterval, true));
  EXPECT_LT(controller.Preset(), start);
}

// The frames after a key frame bring the picture up to the rate factor's quality and take
// longer than those after them: there a frame near late moves nothing, a late one does.
TEST(PresetController, FramesSettlingAfterAKeyFrameCountOnlyWhenLate) {
  PresetController settling(1280, 720, kInterval);
  const std::size_t start = settling.Preset();
  EXPECT_FALSE(settling.Coded(1.5 * kInterval, true));
  for (int n = 0; n < PresetController::kSettleFrames; ++n)
    EXPECT_FALSE(settling.Coded(0.95 * kInterval)) << "frame " << n;
  EXPECT_EQ(settling.Preset(), start);
  EXPECT_FALSE(settling.Coded(0.95 * kInterval));
  EXPECT_TRUE(settling.Coded(0.95 * kInterval));
  EXPECT_LT(settling.Preset(), start);

  PresetController late(1280, 720, kInterval);
  EXPECT_FALSE(late.Coded(0.5 * kInterval, true));
  EXPECT_TRUE(late.Coded(1.05 * kInterval));
  EXPECT_LT(late.Preset(), start);
}

// One frame near late among quick ones is a moment of the machine's (another program on the
// CPU), not the preset's cost: the next is on time. Two in a row move it.
TEST(PresetController, ANearLateFrameAloneIsAHiccup) {
  PresetController controller(1280, 720, kInterval);
  const std::size_t start = controller.Preset();
  for (int n = 0; n < 50; ++n)
    EXPECT_FALSE(controller.Coded((n % 10 == 5 ? 0.9 : 0.45) * kInterval)) << "frame " << n;
  EXPECT_EQ(controller.Preset(), start);
  EXPECT_FALSE(controller.Coded(0.9 * kInterval));
  EXPECT_TRUE(controller.Coded(0.9 * kInterval));
  EXPECT_LT(controller.Preset(), start);
}

// A slower preset starts a new encoder at a key frame: taken at once where the frames are large
// enough to pay for it, else with the next key frame the stream asks for, or after kClimbWait
// frames without one.
TEST(PresetController, AClimbOnSmallFramesWaitsForTheStreamsKeyFrame) {
  struct Case {
    std::size_t frameBytes;
    bool atOnce;
    bool keyAsked; // whether the stream asks for a key frame soon
  };
  for (const Case& c :
       {Case{20000, true, false}, Case{500, false, true}, Case{500, false, false}}) {
    SCOPED_TRACE(std::to_string(c.frameBytes) + (c.keyAsked ? " key" : ""));
    PresetController controller(1280, 720, kInterval);
    const std::size_t start = controller.Preset();
    EXPECT_FALSE(controller.Next(true));
    EXPECT_FALSE(controller.Coded(0.5 * kInterval, true, 100000));
    bool climbed = false;
    for (int n = 0; n < PresetController::kQuietFrames; ++n) {
      EXPECT_FALSE(controller.Next(false));
      climbed = controller.Coded(0.05 * kInterval, false, c.frameBytes);
    }
    EXPECT_EQ(climbed, c.atOnce);
    if (c.atOnce)
      continue;
    EXPECT_EQ(controller.Preset(), start);
    if (c.keyAsked) {
      EXPECT_TRUE(controller.Next(true));
    } else {
      for (int n = 1; n < PresetController::kClimbWait; ++n)
        ASSERT_FALSE(controller.Next(false)) << "frame " << n;
      EXPECT_TRUE(controller.Next(false));
    }
    EXPECT_EQ(controller.Preset(), start + 1);
  }
}

// Each new encoder's quantiser curve follows the frames since the last key frame: constant where
// they are small (a still desktop, whose frames x264's own curve keeps refining), x264's where
// they are large; it changes with a preset or with a key frame the stream asks for, no sooner.
TEST(PresetController, TheQuantiserCurveFollowsTheFramesSize) {
  PresetController controller(1280, 720, kInterval);
  EXPECT_TRUE(controller.Constant());
  const auto code = [&](std::size_t bytes, double load, int frames) {
    EXPECT_FALSE(controller.Next(true));
    controller.Coded(0.5 * kInterval, true, 100000);
    for (int n = 0; n < frames; ++n) {
      EXPECT_FALSE(controller.Next(false));
      controller.Coded(load * kInterval, false, bytes);
    }
  };
  // Large quick frames: a slower preset at once, at x264's curve.
  const std::size_t start = controller.Preset();
  code(20000, 0.05, PresetController::kSettleFrames + PresetController::kQuietFrames);
  EXPECT_EQ(controller.Preset(), start + 1);
  EXPECT_FALSE(controller.Constant());
  // Small frames, too slow to climb: the constant curve with the stream's next key frame.
  controller.Coded(0.6 * kInterval, true, 100000);
  for (int n = 0; n < 50; ++n) {
    EXPECT_FALSE(controller.Next(false));
    controller.Coded(0.6 * kInterval, false, 500);
  }
  EXPECT_FALSE(controller.Constant());
  EXPECT_TRUE(controller.Next(true));
  EXPECT_TRUE(controller.Constant());
  EXPECT_EQ(controller.Preset(), start + 1);
  // Large frames again: back to x264's curve at the key frame after them.
  controller.Coded(0.6 * kInterval, true, 100000);
  for (int n = 0; n < 50; ++n) {
    EXPECT_FALSE(controller.Next(false));
    controller.Coded(0.6 * kInterval, false, 20000);
  }
  EXPECT_TRUE(controller.Next(true));
  EXPECT_FALSE(controller.Constant());
  // A late frame's faster preset takes the curve its frames call for.
  controller.Coded(0.6 * kInterval, true, 100000);
  for (int n = 0; n < 50; ++n)
    controller.Coded(0.6 * kInterval, false, 500);
  EXPECT_TRUE(controller.Coded(1.5 * kInterval, false, 500));
  EXPECT_LT(controller.Preset(), start + 1);
  EXPECT_TRUE(controller.Constant());
}

TEST(PresetController, TriesAPresetThatProvedTooSlowLessOften) {
  // Medium costs five times what the controller guesses: every try of it is near late.
  std::vector<double> cost(PresetController::kCost.begin(), PresetController::kCost.end());
  const std::size_t medium = Index("medium");
  cost[medium] *= 5;
  const Trace run = Simulate(
      6000, [](int) { return 0.05; }, cost);
  std::vector<int> tries;
  for (std::size_t n = 1; n < run.presets.size(); ++n)
    if (run.presets[n] == medium && run.presets[n - 1] != medium)
      tries.push_back(int(n));
  ASSERT_GE(tries.size(), 3u);
  // The wait doubles up to its cap, so the tries are few and ever further apart.
  EXPECT_LE(tries.size(), 30u);
  for (std::size_t k = 2; k < tries.size(); ++k)
    EXPECT_GE(tries[k] - tries[k - 1], tries[k - 1] - tries[k - 2]) << "try " << k;
  EXPECT_GE(tries.back() - tries[tries.size() - 2], PresetController::kMaxQuietFrames);
  EXPECT_LE(LateInARow(run), 1);
}

} // namespace
