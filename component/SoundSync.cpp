#include "SoundSync.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace QVR_AVI {

namespace {

constexpr std::int64_t kNanosecondsPerSecond = 1000000000;
// How much of a packet's disagreement with the places before it each packet follows: over about
// half a second, since stamps jitter and wander by milliseconds while a server learns its latency.
constexpr double kDriftWeight = 0.05;
// Disagreements below this are left alone, for the same reason: a loaded server's stamps wander
// by tens of milliseconds for seconds, and following that would move the pitch for nothing.
constexpr double kDriftDeadBand = SoundSync::kRate * 20 / 1000.0;
// At most one sample in this many is dropped or repeated to keep the sound with the pictures.
constexpr std::int64_t kSlowMend = 200;
// And to follow a device's clock: a little more, so that a device 0.5 % off is followed whole.
constexpr double kClockMend = 0.006;
// How much of each frame's disagreement with the sound the lasting offset follows, and the offset
// left alone: a frame taken a few milliseconds late is no reason to touch the sound.
constexpr double kOffsetWeight = 0.05;
constexpr double kOffsetDeadBand = SoundSync::kRate * 5 / 1000.0;
// Sound kept before the first picture, in case it comes with a stamp a little in the past.
constexpr std::int64_t kKeptBeforeStart = SoundSync::kRate * 2;

} // namespace

SoundSync::SoundSync(std::size_t sources) : sources_(sources) {}

std::int64_t SoundSync::PlaceOf(std::int64_t nanoseconds) {
  // In two steps, so that hours of nanoseconds times 48000 cannot overflow.
  const std::int64_t seconds = nanoseconds / kNanosecondsPerSecond;
  const std::int64_t rest = nanoseconds % kNanosecondsPerSecond;
  return seconds * kRate + (rest * kRate + kNanosecondsPerSecond / 2) / kNanosecondsPerSecond;
}

void SoundSync::Trim(Source& s, std::int64_t before) {
  const std::int64_t stored = std::int64_t(s.samples.size() / kChannels);
  const std::int64_t drop = std::clamp<std::int64_t>(before - s.start, 0, stored);
  s.samples.erase(s.samples.begin(), s.samples.begin() + drop * std::int64_t(kChannels));
  s.start += drop;
  if (s.samples.empty())
    s.start = std::max(s.start, before);
}

// Puts `samples` on the timeline from `place` on: over what is there, after a gap of silence, or
// (for a gap of a few places that a clock's drift left) after the last sample repeated.
void SoundSync::Lay(Source& s, std::int64_t place, std::span<const std::int16_t> samples) {
  std::int64_t frames = std::int64_t(samples.size() / kChannels);
  std::int64_t skip = 0;
  if (s.samples.empty())
    s.start = place;
  if (place < s.start) { // older than what is kept
    skip = std::min(frames, s.start - place);
    place = s.start;
  }
  if (started_) // far beyond the reading place: dropped as it comes
    frames = std::clamp<std::int64_t>(cursor_ + kMostAhead - place, skip, frames);
  if (skip >= frames)
    return;
  const std::int64_t end = s.start + std::int64_t(s.samples.size() / kChannels);
  if (place > end) {
    const bool drift = place - end <= kMendAtOnce && !s.samples.empty();
    for (std::int64_t k = end; k < place; ++k)
      for (std::size_t c = 0; c < kChannels; ++c)
        s.samples.push_back(drift ? s.samples[s.samples.size() - kChannels] : 0);
  }
  std::size_t at = std::size_t(place - s.start) * kChannels;
  for (std::int64_t k = skip; k < frames; ++k)
    for (std::size_t c = 0; c < kChannels; ++c, ++at) {
      const std::int16_t v = samples[std::size_t(k) * kChannels + c];
      if (at < s.samples.size())
        s.samples[at] = v;
      else
        s.samples.push_back(v);
    }
}

void SoundSync::Add(std::size_t source, std::int64_t heardAt,
                    std::span<const std::int16_t> samples) {
  if (source >= sources_.size() || samples.size() < kChannels)
    return;
  Source& s = sources_[source];
  const std::int64_t frames = std::int64_t(samples.size() / kChannels);
  const std::int64_t stamped = PlaceOf(heardAt);
  const std::int64_t disagreement = stamped - s.end;
  // A stamp far from the ones before (a gap, an overlap), or stamps that have run away from the
  // samples by more than the drift can be followed: the packet goes where its stamp says. Stamps
  // that wander a little, as a server learns its latency, are followed slowly.
  if (!s.placed || std::abs(double(disagreement) - s.drift) > kMendAtOnce ||
      std::abs(s.drift) > kMendAtOnce) {
    // The first packet, or one after a gap or an overlap: where its stamp says.
    s.placed = true;
    s.drift = 0;
    s.end = stamped + frames;
    Lay(s, stamped, samples);
  } else {
    // Right after the packet before, stretched or squeezed by a few samples, spread over it,
    // towards where the stamps, smoothed, say the device's clock has got to.
    s.drift += kDriftWeight * (double(disagreement) - s.drift);
    s.allowance = std::min(s.allowance + double(frames) * kClockMend, double(frames));
    const auto most = std::int64_t(s.allowance);
    std::int64_t step = 0;
    if (std::abs(s.drift) > kDriftDeadBand)
      step = std::clamp<std::int64_t>(std::llround(s.drift), -most, most);
    s.drift -= double(step);
    s.allowance -= double(std::abs(step));
    if (step == 0) {
      Lay(s, s.end, samples);
    } else {
      const std::int64_t places = frames + step;
      std::vector<std::int16_t> stretched(std::size_t(places) * kChannels);
      for (std::int64_t j = 0; j < places; ++j)
        for (std::size_t c = 0; c < kChannels; ++c)
          stretched[std::size_t(j) * kChannels + c] =
              samples[std::size_t(j * frames / places) * kChannels + c];
      Lay(s, s.end, stretched);
    }
    s.end += frames + step;
  }
  if (!started_) {
    const std::int64_t newest = s.start + std::int64_t(s.samples.size() / kChannels);
    Trim(s, newest - kKeptBeforeStart);
  }
}

void SoundSync::Mark(std::int64_t t, std::int64_t behind) {
  // The moment the file's next sample stands for.
  const std::int64_t moment = PlaceOf(t) - behind;
  if (!started_) {
    started_ = true;
    cursor_ = moment;
    silence_ = 0;
    offset_ = 0;
  } else {
    // Where the next sample Take gives lies on the timeline, against where the picture says. A
    // frame taken late now and then (a tick that waited for the main thread) is not followed:
    // an error is mended at once when it is large (a pause, frames taken by hand) or lasts.
    const std::int64_t error = cursor_ - silence_ - moment;
    const bool large = std::abs(error) > kMendAtOnce;
    strikes_ = large ? strikes_ + 1 : 0;
    const bool mend = large && (strikes_ >= 2 || std::abs(error) > kMendAtOnceAlways);
    if (mend && error > 0) {
      silence_ += error;
    } else if (mend) {
      const std::int64_t fromSilence = std::min(silence_, -error);
      silence_ -= fromSilence;
      cursor_ += -error - fromSilence;
    } else if (!large) {
      // Frames are taken a few milliseconds early or late: what lasts is mended, not the jitter.
      offset_ += kOffsetWeight * (double(error) - offset_);
    }
    if (mend) {
      offset_ = 0;
      strikes_ = 0;
    }
  }
  for (Source& s : sources_)
    Trim(s, cursor_);
}

std::vector<std::int16_t> SoundSync::Take(std::size_t frames) {
  std::vector<std::int16_t> out(frames * kChannels, 0);
  if (!started_)
    return out;
  const std::int64_t quiet = std::min<std::int64_t>(silence_, std::int64_t(frames));
  silence_ -= quiet;
  const std::int64_t need = std::int64_t(frames) - quiet;
  if (need == 0)
    return out;
  // Behind the pictures (a negative offset): samples dropped; ahead: samples repeated.
  const std::int64_t most = need / kSlowMend;
  const std::int64_t step = std::abs(offset_) > kOffsetDeadBand
                                ? std::clamp<std::int64_t>(-std::llround(offset_), -most, most)
                                : 0;
  offset_ += double(step);
  const std::int64_t consume = need + step;
  std::vector<std::int32_t> mix(std::size_t(need) * kChannels, 0);
  for (const Source& s : sources_) {
    const std::int64_t stored = std::int64_t(s.samples.size() / kChannels);
    for (std::int64_t j = 0; j < need; ++j) {
      // Spread evenly: a sample dropped or repeated now and then.
      const std::int64_t at = cursor_ + j * consume / need - s.start;
      if (at < 0 || at >= stored)
        continue;
      for (std::size_t c = 0; c < kChannels; ++c)
        mix[std::size_t(j) * kChannels + c] += s.samples[std::size_t(at) * kChannels + c];
    }
  }
  for (std::size_t k = 0; k < mix.size(); ++k)
    out[std::size_t(quiet) * kChannels + k] = std::int16_t(std::clamp(mix[k], -32768, 32767));
  cursor_ += consume;
  for (Source& s : sources_)
    Trim(s, cursor_);
  return out;
}

} // namespace QVR_AVI
