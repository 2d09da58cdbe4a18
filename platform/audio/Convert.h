// Sound in a device's own format turned into ours (16-bit stereo at kRate), for backends whose
// system will not convert: float or integer samples, any channel count, any rate.
#pragma once

#include "audio/Audio.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace audio {

struct SampleFormat {
  int channels = 0;
  int rate = 0;         // frames per second
  int bits = 0;         // per sample: 16, 24 or 32 for integers, 32 for floats
  bool isFloat = false; // IEEE floats, full scale ±1
};

// Channels: the first two are left and right (front left and right, in the order multichannel
// formats give them); one is copied to both. Rates: linear interpolation, carried on from one
// piece to the next so that pieces of any size give the sound one piece would.
class Converter {
public:
  // Throws Error for a format it does not read.
  explicit Converter(const SampleFormat& format);

  // Appends the frames that `frames` frames of `data` (interleaved, little-endian; zeros when
  // `silent`, and then `data` is not read) make; returns where the first of them lies, in seconds
  // after the first frame given (negative: before it).
  double Convert(const std::uint8_t* data, std::size_t frames, bool silent,
                 std::vector<std::int16_t>& out);

private:
  float Sample(const std::uint8_t* frame, int channel) const;

  const SampleFormat format_;
  bool started_ = false;
  std::array<double, 2> previous_{};
  double position_ = 0; // of the next output frame, in input frames from the next input frame
};

} // namespace audio
