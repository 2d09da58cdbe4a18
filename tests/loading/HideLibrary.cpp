// Preloaded into a program (LD_PRELOAD) to make it run as on a machine without one library:
// dlopen of a name that holds QVR_HIDE_LIBRARY fails as for a file that is not there, and every
// other name goes to the real dlopen.
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>

extern "C" void* dlopen(const char* name, int flags) {
  using Open = void* (*)(const char*, int);
  static const Open real = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "dlopen"));
  const char* hidden = std::getenv("QVR_HIDE_LIBRARY");
  if (name && hidden && *hidden && std::strstr(name, hidden))
    return nullptr;
  return real(name, flags);
}
