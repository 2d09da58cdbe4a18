// The MP3 encoder of builds without FFmpeg's libraries: there is none.
#include "avifile/codecs/Mp3.h"

#include <stdexcept>

namespace avifile::codecs {

bool Mp3Available() {
  return false;
}

std::unique_ptr<Mp3Encoder> MakeMp3Encoder(std::uint16_t, std::uint32_t) {
  throw std::runtime_error("MP3 needs a build with FFmpeg's libraries (libavcodec)");
}

} // namespace avifile::codecs
