// A minimal single-stream AVI 1.0 file around coded chunks, for FFmpeg (Ffmpeg.h) to decode as
// the independent reader of our codecs.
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

} // namespace qvrtest::codecs
