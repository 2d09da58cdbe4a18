// Builds without a sound backend: where libpulse's headers were missing at build time.
#include "audio/Audio.h"

namespace audio {

std::unique_ptr<System> Connect() {
  throw NoServer("built without sound support");
}

} // namespace audio
