// libwayland-client, opened when the Wayland backend is first tried rather than linked: the
// functions that the backend and the protocols' inline requests call, each under its own name and
// signature, forwarded through a table that the library fills. The interfaces' descriptions
// (wl_registry_interface ...) are our own, generated beside the other protocols' code: the
// library tells interfaces apart by their names, so its own and ours are the same to it.
#include "wayland-interfaces.h"
#include "win32/SharedLibrary.h"

#include <array>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <string>
#include <wayland-client.h>

namespace {

#define QVR_WAYLAND_FUNCTIONS(X)                                                                   \
  X(void, wl_display_cancel_read, (wl_display * display), (display))                               \
  X(wl_display*, wl_display_connect, (const char* name), (name))                                   \
  X(void, wl_display_disconnect, (wl_display * display), (display))                                \
  X(int, wl_display_dispatch, (wl_display * display), (display))                                   \
  X(int, wl_display_dispatch_pending, (wl_display * display), (display))                           \
  X(int, wl_display_flush, (wl_display * display), (display))                                      \
  X(int, wl_display_get_error, (wl_display * display), (display))                                  \
  X(int, wl_display_get_fd, (wl_display * display), (display))                                     \
  X(uint32_t, wl_display_get_protocol_error,                                                       \
    (wl_display * display, const wl_interface** interface, uint32_t* id),                          \
    (display, interface, id))                                                                      \
  X(int, wl_display_prepare_read, (wl_display * display), (display))                               \
  X(int, wl_display_read_events, (wl_display * display), (display))                                \
  X(int, wl_display_roundtrip, (wl_display * display), (display))                                  \
  X(int, wl_proxy_add_listener, (wl_proxy * proxy, void (**implementation)(void), void* data),     \
    (proxy, implementation, data))                                                                 \
  X(void, wl_proxy_destroy, (wl_proxy * proxy), (proxy))                                           \
  X(uint32_t, wl_proxy_get_version, (wl_proxy * proxy), (proxy))

// Called by the variadic function below, which is not forwarded as it is.
#define QVR_WAYLAND_CALLED(X)                                                                      \
  X(const char*, wl_proxy_get_class, (wl_proxy * proxy), (proxy))                                  \
  X(wl_proxy*, wl_proxy_marshal_array_flags,                                                       \
    (wl_proxy * proxy, uint32_t opcode, const wl_interface* interface, uint32_t version,           \
     uint32_t flags, wl_argument* arguments),                                                      \
    (proxy, opcode, interface, version, flags, arguments))

struct Libwayland {
  win32::SharedLibrary library{"libwayland-client.so.0",
                               "the Wayland backend needs libwayland-client"};
  QVR_WAYLAND_FUNCTIONS(QVR_LIBRARY_MEMBER)
  QVR_WAYLAND_CALLED(QVR_LIBRARY_MEMBER)
};

// One table for the process, as the library is the process's: made by the first call, and made
// again by the next one when loading failed.
const Libwayland& Loaded() {
  static const Libwayland table;
  return table;
}

// The interfaces of every protocol we speak: each proxy we send a request on has one of them.
#define QVR_INTERFACE_ADDRESS(name) &name##_interface,
const wl_interface* const kInterfaces[] = {QVR_WAYLAND_INTERFACES(QVR_INTERFACE_ADDRESS)};

// The interface of a proxy, found by the name that the library gives for it.
const wl_interface& InterfaceOf(const Libwayland& wayland, wl_proxy* proxy) {
  const char* name = wayland.wl_proxy_get_class(proxy);
  for (const wl_interface* interface : kInterfaces)
    if (interface->name == name || std::strcmp(interface->name, name) == 0)
      return *interface;
  throw vcl::Exception(std::string("a request on a Wayland object of interface ") + name +
                       ", which none of our protocols describes");
}

// The most arguments a request has (libwayland's own limit).
constexpr std::size_t kMostArguments = 20;

} // namespace

QVR_WAYLAND_FUNCTIONS(QVR_LIBRARY_FORWARD)

// Variadic, so not forwarded as it is: the arguments are read as the request's signature says,
// one letter a value ('?' marks one that may be null, digits the version a request came in), as
// libwayland's own reads them, and sent with the array form.
extern "C" __attribute__((visibility("hidden"))) wl_proxy*
wl_proxy_marshal_flags(wl_proxy* proxy, uint32_t opcode, const wl_interface* interface,
                       uint32_t version, uint32_t flags, ...) {
  const Libwayland& wayland = Loaded();
  const wl_interface& own = InterfaceOf(wayland, proxy);
  const char* signature = own.methods[opcode].signature;
  std::array<wl_argument, kMostArguments> arguments{};
  std::size_t count = 0;
  va_list list;
  va_start(list, flags);
  for (const char* c = signature; *c; ++c) {
    if (!std::strchr("iufsonah", *c))
      continue;
    if (count == arguments.size()) {
      va_end(list);
      throw vcl::Exception(std::string("the Wayland request ") + own.name + "." +
                           own.methods[opcode].name + " has more arguments than libwayland sends");
    }
    wl_argument& a = arguments[count++];
    switch (*c) {
    case 'i':
      a.i = va_arg(list, int32_t);
      break;
    case 'u':
      a.u = va_arg(list, uint32_t);
      break;
    case 'f':
      a.f = va_arg(list, wl_fixed_t);
      break;
    case 's':
      a.s = va_arg(list, const char*);
      break;
    case 'o':
    case 'n': // the new object's place, null: the library makes the proxy
      a.o = va_arg(list, wl_object*);
      break;
    case 'a':
      a.a = va_arg(list, wl_array*);
      break;
    case 'h':
      a.h = va_arg(list, int32_t);
      break;
    }
  }
  va_end(list);
  return wayland.wl_proxy_marshal_array_flags(proxy, opcode, interface, version, flags,
                                              arguments.data());
}
