// FFmpeg as the independent decoder of our codecs: a minimal single-stream AVI 1.0 file around
// coded chunks, and FFmpeg's raw frames of it.
#pragma once

#include "avifile/codecs/Codec.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qvrtest::codecs {

struct CodedFrame {
  std::vector<std::uint8_t> chunk;
  bool key = false;
};

// Writes RIFF 'AVI ' with hdrl (avih, strl with strh and strf), movi ('00dc' chunks) and idx1.
void WriteAvi(const std::string& path, FOURCC handler, const avifile::codecs::VideoFormat& coded,
              const std::vector<CodedFrame>& frames);

struct FfmpegFrames {
  int exitCode = -1;
  std::string log; // what FFmpeg printed at level "warning"; empty when all went well
  std::vector<std::vector<std::uint8_t>> frames;
};

// Decodes every frame of the file to raw frames of `pixelFormat`, each `frameBytes` long.
FfmpegFrames FfmpegDecode(const std::string& path, const std::string& pixelFormat,
                          std::size_t frameBytes);

// What `ffmpeg -v warning -i path -f null -` prints (nothing when the file decodes cleanly).
std::string FfmpegNullLog(const std::string& path);

} // namespace qvrtest::codecs
