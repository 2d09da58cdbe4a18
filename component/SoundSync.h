// Keeps a recording's sound in step with its pictures, from the first frame to the last, for
// hours.
//
// Sources deliver packets of 16-bit stereo samples at 48 kHz, each stamped on the monotonic clock
// with the moment its first sample was heard. Each source's samples are laid on one timeline of
// the monotonic clock (48000 places a second): a packet goes where its stamp says, or right after
// the packet before when the two agree within 40 ms. A device clock that runs fast or slow is
// followed by dropping or repeating a sample now and then (at most 0.6 % of them); a larger
// disagreement (a suspended device, an overrun, a stream that moved) leaves silence of the gap's
// length, or lets the newer samples take the place of older ones.
//
// The recorder reads the mix for each frame: Mark(t, behind) when a picture is taken at t, where
// the sound written so far ends `behind` samples before that picture's place in the file, then
// Take(n) for the next n samples. The sound is written a little behind the pictures, since a
// sample reaches us some time after it was heard. Mark measures how far the place Take reads on
// from lies from the moment the file's next sample stands for, and mends an error above 40 ms at
// once (silence inserted, or samples dropped) and a smaller one slowly (at most 0.5 % of the
// samples taken), so that the sound heard with a frame is the sound of the moment the frame was
// taken, and the sound's length follows the pictures'.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

namespace QVR_AVI {

class SoundSync {
public:
  static constexpr std::int64_t kRate = 48000;
  static constexpr std::size_t kChannels = 2;
  // Larger errors are mended at once, when two frames in a row show them or they exceed the
  // second figure.
  static constexpr std::int64_t kMendAtOnce = kRate * 40 / 1000;
  static constexpr std::int64_t kMendAtOnceAlways = kRate / 4;
  // Sound kept ahead of the reading place; what comes beyond it (frames taken by hand far apart)
  // is dropped as it arrives, so memory stays bounded.
  static constexpr std::int64_t kMostAhead = kRate * 10;

  explicit SoundSync(std::size_t sources);

  // A packet of source `source`: interleaved stereo samples, the first heard at `heardAt`
  // (nanoseconds on the monotonic clock).
  void Add(std::size_t source, std::int64_t heardAt, std::span<const std::int16_t> samples);
  // A picture taken at `t` (nanoseconds on the monotonic clock), whose place in the file lies
  // `behind` samples after the end of the sound written so far. The first call starts the sound
  // there, dropping what was heard before it.
  void Mark(std::int64_t t, std::int64_t behind);
  // The next `frames` stereo sample frames of the mix (sum with clipping), silence where no source
  // has sound. Nothing before the first Mark.
  std::vector<std::int16_t> Take(std::size_t frames);

  // Places on the timeline: nanoseconds on the monotonic clock in 1/48000 s.
  static std::int64_t PlaceOf(std::int64_t nanoseconds);

private:
  struct Source {
    // Samples (interleaved) from timeline place `start` on.
    std::deque<std::int16_t> samples;
    std::int64_t start = 0;
    bool placed = false; // a packet has been laid
    // The place right after the last packet laid, and how far the stamps run from it (smoothed).
    std::int64_t end = 0;
    double drift = 0;
    // Samples that may still be dropped or repeated: a share of those laid.
    double allowance = 0;
  };

  void Trim(Source& s, std::int64_t before);
  void Lay(Source& s, std::int64_t place, std::span<const std::int16_t> samples);

  std::vector<Source> sources_;
  bool started_ = false;
  std::int64_t cursor_ = 0;  // the timeline place of the next sample Take reads
  std::int64_t silence_ = 0; // sample frames of silence the next Take gives first
  // How far, smoothed over frames, the sound runs ahead of (> 0) or behind the pictures; mended
  // slowly when it lasts.
  double offset_ = 0;
  int strikes_ = 0; // frames in a row out of step by more than kMendAtOnce
};

} // namespace QVR_AVI
