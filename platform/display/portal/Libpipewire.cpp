// libpipewire-0.3, opened when the screen-cast portal is first tried rather than linked:
// the functions that the portal backend calls, each under its own name and signature, forwarded
// through a table that the library fills.
#include "win32/SharedLibrary.h"

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <pipewire/pipewire.h>

namespace {

// Each entry holds a return type, a name, the parameters and the arguments to pass on, in the same
// order. The types must agree with those in pipewire.h, which declares the same functions. The
// spa_ helpers need no entry, being inline code in SPA's headers, and neither does
// pw_core_add_listener, which goes through the core's own method table.
#define QVR_PIPEWIRE_FUNCTIONS(X)                                                                  \
  X(pw_core*, pw_context_connect_fd,                                                               \
    (pw_context * context, int fd, pw_properties* properties, size_t userDataSize),                \
    (context, fd, properties, userDataSize))                                                       \
  X(void, pw_context_destroy, (pw_context * context), (context))                                   \
  X(pw_context*, pw_context_new,                                                                   \
    (pw_loop * loop, pw_properties * properties, size_t userDataSize),                             \
    (loop, properties, userDataSize))                                                              \
  X(int, pw_core_disconnect, (pw_core * core), (core))                                             \
  X(void, pw_deinit, (), ())                                                                       \
  X(void, pw_init, (int* argc, char** argv[]), (argc, argv))                                       \
  X(void, pw_stream_add_listener,                                                                  \
    (pw_stream * stream, spa_hook * listener, const pw_stream_events* events, void* data),         \
    (stream, listener, events, data))                                                              \
  X(int, pw_stream_connect,                                                                        \
    (pw_stream * stream, pw_direction direction, uint32_t target, pw_stream_flags flags,           \
     const spa_pod** params, uint32_t count),                                                      \
    (stream, direction, target, flags, params, count))                                             \
  X(pw_buffer*, pw_stream_dequeue_buffer, (pw_stream * stream), (stream))                          \
  X(void, pw_stream_destroy, (pw_stream * stream), (stream))                                       \
  X(int, pw_stream_disconnect, (pw_stream * stream), (stream))                                     \
  X(pw_stream*, pw_stream_new, (pw_core * core, const char* name, pw_properties* properties),      \
    (core, name, properties))                                                                      \
  X(int, pw_stream_queue_buffer, (pw_stream * stream, pw_buffer * buffer), (stream, buffer))       \
  X(int, pw_stream_update_params, (pw_stream * stream, const spa_pod** params, uint32_t count),    \
    (stream, params, count))                                                                       \
  X(void, pw_thread_loop_destroy, (pw_thread_loop * loop), (loop))                                 \
  X(pw_loop*, pw_thread_loop_get_loop, (pw_thread_loop * loop), (loop))                            \
  X(int, pw_thread_loop_get_time, (pw_thread_loop * loop, timespec * time, int64_t timeout),       \
    (loop, time, timeout))                                                                         \
  X(void, pw_thread_loop_lock, (pw_thread_loop * loop), (loop))                                    \
  X(pw_thread_loop*, pw_thread_loop_new, (const char* name, const spa_dict* properties),           \
    (name, properties))                                                                            \
  X(void, pw_thread_loop_signal, (pw_thread_loop * loop, bool waitForAccept),                      \
    (loop, waitForAccept))                                                                         \
  X(int, pw_thread_loop_start, (pw_thread_loop * loop), (loop))                                    \
  X(void, pw_thread_loop_stop, (pw_thread_loop * loop), (loop))                                    \
  X(int, pw_thread_loop_timed_wait_full, (pw_thread_loop * loop, timespec * time), (loop, time))   \
  X(void, pw_thread_loop_unlock, (pw_thread_loop * loop), (loop))

// Called by the variadic functions below, which are not forwarded as they are.
#define QVR_PIPEWIRE_CALLED(X)                                                                     \
  X(pw_properties*, pw_properties_new_dict, (const spa_dict* dictionary), (dictionary))            \
  X(int, pw_properties_set, (pw_properties * properties, const char* key, const char* value),      \
    (properties, key, value))

// Both lists become members, but only the first is forwarded at the end, so the functions of the
// second are reached through Loaded() alone. A name belongs in one list only: in both, it would
// declare the same member twice.
struct Libpipewire {
  // Declared before the lists so that it is constructed before the members they add.
  win32::SharedLibrary library{"libpipewire-0.3.so.0", "the screen-cast portal needs libpipewire"};
  QVR_PIPEWIRE_FUNCTIONS(QVR_LIBRARY_MEMBER)
  QVR_PIPEWIRE_CALLED(QVR_LIBRARY_MEMBER)
};

// One table for the process, as the library is the process's: made by the first call, and made
// again by the next one when loading failed.
const Libpipewire& Loaded() {
  // Initialized under the language's own guard, so PipeWire's thread and ours may both come here
  // first and still share one table.
  static const Libpipewire table;
  return table;
}

} // namespace

// Expanded at namespace scope, where the functions get the external linkage that calls from other
// files need.
QVR_PIPEWIRE_FUNCTIONS(QVR_LIBRARY_FORWARD)

// Variadic, so not forwarded as it is: pairs of key and value up to a null key, set one by one
// as libpipewire's own does.
extern "C" __attribute__((visibility("hidden"))) pw_properties* pw_properties_new(const char* key,
                                                                                  ...) {
  // Fetched once and used for every pair below.
  const Libpipewire& pipewire = Loaded();
  // No items: the properties start empty, and the dictionary may live on the stack because
  // pw_properties_new_dict copies what it is given.
  const spa_dict empty = SPA_DICT_INIT(nullptr, 0);
  pw_properties* properties = pipewire.pw_properties_new_dict(&empty);
  // Left before va_start, so no va_end is owed on this path.
  if (!properties)
    return nullptr;
  va_list arguments;
  va_start(arguments, key);
  // The body reads the value and the loop's step then reads the next key, so the two alternate.
  // For ("a", "1", "b", "2", nullptr) it sets a=1, then b=2, then reads the null and stops. Every
  // key needs its value: without one, the closing null would be taken as the value and the loop
  // would read on past the arguments. A null first key gives empty properties.
  for (const char* k = key; k; k = va_arg(arguments, const char*))
    pipewire.pw_properties_set(properties, k, va_arg(arguments, const char*));
  // Needed before returning, as every va_start must be matched in the same function.
  va_end(arguments);
  // The caller owns the result, until it hands it to a function that takes it over, as
  // pw_stream_new does.
  return properties;
}
