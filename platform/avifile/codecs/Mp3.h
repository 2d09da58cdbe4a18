// MP3 sound through libavcodec's libmp3lame: 16-bit PCM in, one MP3 frame per chunk out, at a
// constant 192 kb/s. Only builds with FFmpeg's libraries (QVR_H264) carry the encoder.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace avifile::codecs {

class Mp3Encoder {
public:
  virtual ~Mp3Encoder() = default;
  // Codes interleaved 16-bit samples (any count) and appends each MP3 frame finished by them to
  // `frames`. Throws std::runtime_error with libavcodec's reason.
  virtual void Encode(std::span<const std::int16_t> samples,
                      std::vector<std::vector<std::uint8_t>>& frames) = 0;
  // Codes what is still held (the last, partial frame padded with silence) and appends the
  // frames that remain; nothing can be coded after it.
  virtual void Flush(std::vector<std::vector<std::uint8_t>>& frames) = 0;
  // The stream's 'strf': an MPEGLAYER3WAVEFORMAT.
  virtual std::vector<std::uint8_t> Format() const = 0;
  // Samples (per channel) in each frame.
  virtual std::uint32_t FrameSamples() const = 0;
};

// Whether this build has the MP3 encoder.
bool Mp3Available();
// An encoder for `channels` (1 or 2) channels at `samplesPerSec`. Throws std::runtime_error when
// the build has no MP3 encoder or libavcodec refuses the settings.
std::unique_ptr<Mp3Encoder> MakeMp3Encoder(std::uint16_t channels, std::uint32_t samplesPerSec);

} // namespace avifile::codecs
