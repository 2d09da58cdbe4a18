// Builds without a sound backend: on Windows until it has one, and where libpulse's headers were
// missing at build time.
#include "audio/Audio.h"

namespace audio {

std::unique_ptr<System> Connect() {
#ifdef _WIN32
  throw NoServer("sound recording is not available in this Windows build yet");
#else
  throw NoServer("built without sound support");
#endif
}

} // namespace audio
