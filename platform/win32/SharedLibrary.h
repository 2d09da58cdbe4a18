// A shared library opened by its soname when a feature first needs it, rather than linked: a
// program that never uses the feature never loads the library (nor the hundred it pulls in), and
// a program built where the library is installed runs where it is not, until the feature is asked
// for. POSIX only: the Windows build has none of the libraries that are opened this way.
#pragma once

#include "win32/Exceptions.h"

#include <dlfcn.h>
#include <string>
#include <utility>

namespace win32 {

// A library that cannot be loaded, or that lacks a function: the message names the library, what
// needs it and, for a library, the dynamic loader's reason.
class ELibraryMissing : public vcl::Exception {
public:
  using Exception::Exception;
};

class SharedLibrary {
public:
  // Loads `soname` with every symbol bound now, so that a library that cannot work fails here and
  // not in the middle of its first call. `purpose` says what needs it ("H.264 needs FFmpeg's
  // libavcodec"), for the messages. Throws ELibraryMissing.
  SharedLibrary(std::string soname, std::string purpose)
      : soname_(std::move(soname)), purpose_(std::move(purpose)) {
    // Local binding: nothing of the library is offered to libraries loaded later. No unloading:
    // closing drops our reference only, so that a thread of the library still running while the
    // process exits never finds its code unmapped.
    handle_ = dlopen(soname_.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!handle_) {
      const char* why = dlerror();
      throw ELibraryMissing("cannot load " + soname_ + " (" + purpose_ +
                            "): " + (why ? why : "not found"));
    }
  }
  ~SharedLibrary() { dlclose(handle_); }
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  // The function `name` as a pointer of type `Function` (the function's own, decltype(&name)).
  // Throws ELibraryMissing when the library has no such symbol.
  template <typename Function> Function Resolve(const char* name) const {
    void* address = dlsym(handle_, name);
    if (!address) {
      throw ELibraryMissing(soname_ + " (" + purpose_ + ") has no function " + name);
    }
    return reinterpret_cast<Function>(address);
  }

private:
  std::string soname_;
  std::string purpose_;
  void* handle_ = nullptr;
};

} // namespace win32

// A library's table of functions is written once, as an X-macro of rows
// X(result, name, (parameters), (arguments)), and expands to both halves of the forwarding:
//
// QVR_LIBRARY_MEMBER, inside a struct whose first member is `win32::SharedLibrary library`: a
// member of the function's own name and type, resolved when the struct is constructed.
#define QVR_LIBRARY_MEMBER(result, name, parameters, arguments)                                    \
  decltype(&::name) name = library.Resolve<decltype(&::name)>(#name);
// QVR_LIBRARY_FORWARD, at namespace scope after a function Loaded() that returns the struct: a
// function of the library's own name and signature that calls through the table, so that callers
// keep calling the library as if it were linked. Hidden: nothing outside the binary that holds it
// binds to it, least of all the library's own callers of the function.
#define QVR_LIBRARY_FORWARD(result, name, parameters, arguments)                                   \
  extern "C" __attribute__((visibility("hidden"))) result name parameters {                        \
    return Loaded().name arguments;                                                                \
  }
