/*
 * Resamples a device's frames by linear interpolation. The constructor refuses formats that Sample
 * cannot decode; Convert then pairs each input frame with the one before it and writes the output
 * frames that fall between them. That earlier frame and the output position outlive the call, so
 * one Converter must be given a single stream's pieces in order.
 */
#include "audio/Convert.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace audio {

namespace {

// Full scale 1.0 would reach 32768, one too many for the type, hence the clamp.
std::int16_t ToInt16(double v) {
  return static_cast<std::int16_t>(std::clamp(v * 32768.0, -32768.0, 32767.0));
}

} // namespace

Converter::Converter(const SampleFormat& format) : format_(format) {
  const int bits = format.bits;
  const bool ok = format.channels > 0 && format.rate > 0 &&
                  (format.isFloat ? bits == 32 : bits == 16 || bits == 24 || bits == 32);
  if (!ok)
    throw Error("the sound device's format (" + std::to_string(bits) + "-bit " +
                (format.isFloat ? "float" : "integer") + ", " + std::to_string(format.channels) +
                " channels, " + std::to_string(format.rate) + " Hz) is not one we read");
}

double Converter::Convert(const std::uint8_t* data, std::size_t frames, bool silent,
                          std::vector<std::int16_t>& out) {
  // Must be read before the loop moves position_ on.
  const double first = position_ / format_.rate;
  const std::size_t frameBytes = static_cast<std::size_t>(format_.channels * format_.bits / 8);
  const double step = static_cast<double>(format_.rate) / kRate;
  for (std::size_t f = 0; f < frames; ++f) {
    double left = 0, right = 0;
    if (!silent) {
      const std::uint8_t* frame = data + f * frameBytes;
      left = Sample(frame, 0);
      right = format_.channels > 1 ? Sample(frame, 1) : left;
    }
    if (!started_) {
      previous_ = {left, right};
      started_ = true;
      // A lone first frame yields no output until a second arrives.
      position_ = -1; // the first output frame is the first input frame
      continue;
    }
    // Output frames that fall between the previous input frame (at -1) and this one (at 0).
    for (; position_ < 0; position_ += step) {
      const double t = position_ + 1;
      out.push_back(ToInt16(previous_[0] + (left - previous_[0]) * t));
      out.push_back(ToInt16(previous_[1] + (right - previous_[1]) * t));
    }
    // Counts from the next input frame: at 44100 Hz (step 0.91875) the first outputs fall at -1
    // and -0.08125, then 0.8375 becomes -0.1625.
    position_ -= 1;
    previous_ = {left, right};
  }
  return first;
}

float Converter::Sample(const std::uint8_t* frame, int channel) const {
  const std::uint8_t* p = frame + channel * (format_.bits / 8);
  if (format_.isFloat) {
    float v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  // Integers of any width, read into the top of 32 bits.
  std::uint32_t bits = 0;
  // The lowest byte of a 16-bit sample shifts by 16, the next by 24, so the sign lands in bit 31
  // and one divisor serves every width.
  for (int b = 0; b < format_.bits / 8; ++b)
    bits |= static_cast<std::uint32_t>(p[b]) << (32 - format_.bits + 8 * b);
  return static_cast<float>(static_cast<std::int32_t>(bits) / 2147483648.0);
}

} // namespace audio
