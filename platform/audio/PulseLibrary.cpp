#include "PulseLibrary.h"

#include "audio/Audio.h"

#include <dlfcn.h>
#include <string>
#include <type_traits>

namespace audio::pulse {

namespace {

constexpr const char* kLibrary = "libpulse.so.0";

} // namespace

Library::Library() {
  // Local binding: nothing of libpulse is offered to libraries loaded later. libpulse marks
  // itself never to be unloaded, so closing the handle only drops our reference.
  handle_ = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (!handle_) {
    const char* why = dlerror();
    throw NoServer(std::string("cannot load the sound library ") + kLibrary + ": " +
                   (why ? why : "not found"));
  }
  auto Resolve = [this](auto& function, const char* name) {
    void* address = dlsym(handle_, name);
    if (!address) {
      dlclose(handle_);
      throw NoServer(std::string("the sound library ") + kLibrary + " has no function " + name);
    }
    function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(address);
  };
#define QVR_PULSE_RESOLVE(name) Resolve(name, #name);
  QVR_PULSE_FUNCTIONS(QVR_PULSE_RESOLVE)
#undef QVR_PULSE_RESOLVE
}

Library::~Library() {
  dlclose(handle_);
}

} // namespace audio::pulse
