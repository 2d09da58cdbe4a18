// The x264 preset of a recording, chosen as it goes from the time the coder takes for each frame:
// a slower preset (smaller frames) while the coder stays well inside the frame interval for a
// while, a faster one as soon as a frame is late or two in a row come near their interval. Only
// coded frames count: a repeat costs the coder nothing, so a still desktop drifts to the slowest
// preset. Pure: the caller measures the time and opens the encoder at the preset it is told.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace avifile::codecs {

class PresetController {
public:
  // x264's presets, fastest first; a recording moves among the first kRecordingPresets.
  static constexpr std::array<std::string_view, 9> kPresets{"ultrafast", "superfast", "veryfast",
                                                            "faster",    "fast",      "medium",
                                                            "slow",      "slower",    "veryslow"};
  static constexpr std::size_t kRecordingPresets = 6;
  // Each preset's coder time as a multiple of ultrafast's, at the same pictures (x264 without
  // B-frames or look-ahead, one slice; measured on a busy 1920x1080 desktop): the guess of how
  // long a frame takes at a preset not yet tried. Guesses well above these (veryfast at 1.4 times
  // superfast's time where it took 1.1, medium at 6 times ultrafast's where it took 3.4) kept a
  // recording that had room for faster at superfast, in files half again as large.
  static constexpr std::array<double, kRecordingPresets> kCost{1.0, 1.45, 1.7, 2.4, 3.1, 3.4};
  // A coder load (time / interval) below kQuiet counts towards a slower preset; above kBusy, a
  // frame is near late. After a late frame (a load over 1), or a second near-late one in a row,
  // the preset gets faster at once, to one whose guessed load is kTarget. A single near-late
  // frame among quick ones is the machine's hiccup (another program's moment on the CPU), not the
  // preset's cost, and the next frame is on time: on a still desktop such a frame among ones
  // that took a third of the interval sent the preset from veryfast to ultrafast, and every
  // change costs a key frame.
  static constexpr double kQuiet = 0.5;
  static constexpr double kBusy = 0.8;
  static constexpr double kTarget = 0.6;
  // A key frame (a still desktop's every few seconds, each new preset's first) costs several
  // frames' coding: it moves the preset only when it took longer than this many intervals. One
  // that took less delays the frame after it at most, once in a key-frame interval, and a
  // pipelined recording's queue takes it without a frame late.
  static constexpr double kKeyLate = 2.0;
  // A new encoder's key frame comes out coarser than the frames after it, which then spend
  // several frames' time bringing the whole picture up to the rate factor's quality: for this
  // many frames after a key frame only a late frame makes the preset faster (a preset change's
  // key frame and its refinement of a 1920x1080 photo sent a still desktop from veryfast
  // straight to ultrafast).
  static constexpr int kSettleFrames = 10;
  // Quiet frames in a row before a slower preset is tried; doubled each time a slower preset
  // proves too slow (up to kMaxQuietFrames), so that a machine on the edge does not swing.
  static constexpr int kQuietFrames = 15;
  static constexpr int kMaxQuietFrames = 16 * kQuietFrames;
  // Every change opens a new encoder, whose first frame is a key frame. A slower preset pays for
  // that key frame when the frames are large (a busy screen: a third fewer bytes a frame), and
  // never on a still desktop, whose few small frames it hardly shrinks: each climb cost a
  // photo's key frame, and the still recording grew by half. So a slower preset is taken at once
  // when the frames coded since the last key frame settled average more than 1/kClimbFrames of
  // what that key frame and its settling took, else at the next key frame the stream asks for
  // (which costs nothing more), or after kClimbWait frames without one.
  static constexpr int kClimbFrames = 30;
  static constexpr int kClimbWait = 300;
  // The same measure chooses each new encoder's quantiser curve. On x264's own (qcomp 0.6) the
  // rate factor gives a frame that changes little a finer quantiser than the one before, and a
  // new encoder's first key frame comes out coarse, so on a still desktop the frames after it
  // refine the whole unchanged picture again and again (4-6 KB each of a 1920x1080 photo with a
  // clock, a megabyte to the next key frame); a constant curve (qcomp 1) codes them in a few
  // hundred bytes, but costs a busy desktop 1-7 % more bytes at the same PSNR (veryfast to
  // faster). So small frames since the last key frame take the constant curve, large ones
  // x264's, with each change of preset and with the key frames the stream asks for; a recording
  // starts at the constant one (a busy screen's large frames take the first climb at once).

  // For frames of width x height pixels, one every `interval` seconds (positive). Starts at the
  // slowest preset the frame size and rate make safe on an ordinary machine.
  PresetController(std::uint32_t width, std::uint32_t height, double interval);

  // The preset of the next frame, an index into kPresets.
  std::size_t Preset() const { return preset_; }
  std::string_view Name() const { return kPresets[preset_]; }
  // Whether the next frame's encoder codes at a constant quantiser curve.
  bool Constant() const { return constant_; }

  // Says whether the stream asks for a key frame of the next frame; returns whether a slower
  // preset that waited for one, or the other quantiser curve, is taken with it (Preset() or
  // Constant() changed).
  bool Next(bool key);

  // Takes the coder's time for the frame just coded at Preset(), in seconds, and its bytes;
  // returns whether the preset changed (the next frame is coded at the new one, and at the
  // curve Constant() says). A key frame counts only when it took longer than kKeyLate intervals,
  // the kSettleFrames after it only when late, a near-late frame only after another.
  bool Coded(double seconds, bool key = false, std::size_t bytes = 0);

  // The preset a recording of these frames starts at.
  static std::size_t StartPreset(std::uint32_t width, std::uint32_t height, double interval);

private:
  double interval_;
  std::size_t preset_;
  // Quiet frames in a row at this preset, the highest load among them, and how many it takes.
  int quiet_ = 0;
  double quietLoad_ = 0;
  int needQuiet_ = kQuietFrames;
  // Frames left in which a preset just made slower proves too slow if one is near late.
  int trialFrames_ = 0;
  // Frames left that settle after a key frame.
  int settling_ = 0;
  // Whether the frame before was near late.
  bool nearLate_ = false;
  // The bytes of the last key frame and of the frames that settled after it; the bytes and the
  // number of the frames coded since.
  std::size_t keyBytes_ = 0;
  std::size_t settledBytes_ = 0;
  std::size_t settledFrames_ = 0;
  // Whether the next slower preset waits for a key frame, and for how many frames it has.
  bool climb_ = false;
  int climbWait_ = 0;
  // The quantiser curve of the encoder at hand or the next one (Constant()).
  bool constant_ = true;

  // Whether frames have settled since the last key frame, and whether they were small.
  bool Settled() const { return settledFrames_ > 0; }
  bool SmallFrames() const { return settledBytes_ * kClimbFrames < keyBytes_ * settledFrames_; }
  // Moves to the next slower preset.
  void Climb();
  // Chooses the curve of a new encoder by the frames since the last key frame, where some settled.
  void ChooseCurve();
};

} // namespace avifile::codecs
