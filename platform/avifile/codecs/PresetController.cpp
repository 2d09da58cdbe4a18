/*
 * Steers a recording's preset and quantiser curve by feedback from the coder. Next runs before a
 * frame is coded and may take a waiting climb or swap the curve; Coded runs after it with the
 * measured time and bytes and may move the preset either way. Both return true when the next frame
 * needs a new encoder. The byte counts since the last key frame decide whether a climb waits.
 */
#include "avifile/codecs/PresetController.h"

#include <algorithm>

namespace avifile::codecs {

namespace {

// Pixels a second up to which a preset is a safe start: 1280x720 and 1920x1080 at 30 fps.
constexpr double kVeryfastPixels = 1280.0 * 720 * 30;
constexpr double kSuperfastPixels = 1920.0 * 1080 * 30;

} // namespace

PresetController::PresetController(std::uint32_t width, std::uint32_t height, double interval)
    : interval_(interval), preset_(StartPreset(width, height, interval)) {}

std::size_t PresetController::StartPreset(std::uint32_t width, std::uint32_t height,
                                          double interval) {
  const double pixels = double(width) * double(height) / interval;
  if (pixels <= kVeryfastPixels)
    return 2;
  if (pixels <= kSuperfastPixels)
    return 1;
  return 0;
}

bool PresetController::Next(bool key) {
  if (climb_ && (key || ++climbWait_ >= kClimbWait)) {
    Climb();
    return true;
  }
  if (!key || !Settled() || SmallFrames() == constant_)
    return false;
  constant_ = !constant_;
  return true;
}

void PresetController::Climb() {
  ++preset_;
  climb_ = false;
  quiet_ = 0;
  quietLoad_ = 0;
  trialFrames_ = needQuiet_;
  ChooseCurve();
}

void PresetController::ChooseCurve() {
  if (Settled())
    constant_ = SmallFrames();
}

bool PresetController::Coded(double seconds, bool key, std::size_t bytes) {
  const double load = seconds / interval_;
  const bool late = load > 1;
  const bool near = load > kBusy && settling_ == 0;
  if (key) {
    keyBytes_ = bytes;
    settledBytes_ = 0;
    settledFrames_ = 0;
  } else if (settling_ > 0) {
    keyBytes_ += bytes;
  } else {
    settledBytes_ += bytes;
    ++settledFrames_;
  }
  // Updated only after the old value has served above: the ten frames after a key frame add to
  // keyBytes_, and the eleventh is the first settled one.
  settling_ = key ? kSettleFrames : std::max(settling_ - 1, 0);
  if (key && load <= kKeyLate)
    return false;
  if (late || (near && nearLate_)) {
    nearLate_ = false;
    climb_ = false;
    quiet_ = 0;
    quietLoad_ = 0;
    if (trialFrames_ > 0)
      needQuiet_ = std::min(2 * needQuiet_, kMaxQuietFrames);
    trialFrames_ = 0;
    if (preset_ == 0)
      return false;
    // The slowest faster preset whose guessed load leaves room, ultrafast when none does.
    std::size_t faster = preset_ - 1;
    // A load of 1.1 at preset 5 is guessed as 1.0 at 4, 0.78 at 3 and 0.55 at 2, so 2 is taken.
    while (faster > 0 && load * kCost[faster] / kCost[preset_] > kTarget)
      --faster;
    preset_ = faster;
    ChooseCurve();
    return true;
  }
  nearLate_ = near;
  if (trialFrames_ > 0)
    --trialFrames_;
  if (load >= kQuiet) {
    quiet_ = 0;
    quietLoad_ = 0;
    return false;
  }
  ++quiet_;
  quietLoad_ = std::max(quietLoad_, load);
  // A quiet load alone is not enough: 0.45 at preset 2 becomes a guessed 0.64 at 3, over kTarget.
  if (climb_ || quiet_ < needQuiet_ || preset_ + 1 == kRecordingPresets ||
      quietLoad_ * kCost[preset_ + 1] / kCost[preset_] > kTarget)
    return false;
  // Whether the climb pays is told by the frames after the key frame settled.
  if (!Settled() && keyBytes_ > 0)
    return false;
  if (SmallFrames()) {
    climb_ = true;
    climbWait_ = 0;
    return false;
  }
  Climb();
  return true;
}

} // namespace avifile::codecs
