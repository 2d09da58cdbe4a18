#include "PulseLibrary.h"

#include "audio/Audio.h"

namespace audio::pulse {

// libpulse marks itself never to be unloaded, so the loader's handle only holds a reference.
Library::Library() try : library_("libpulse.so.0", "sound needs libpulse") {
} catch (const win32::ELibraryMissing& e) {
  throw NoServer(e.what());
}

} // namespace audio::pulse
