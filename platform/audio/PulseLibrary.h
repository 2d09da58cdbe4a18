// libpulse, opened when a program connects to the sound server rather than linked: a program that
// records no sound never loads it, and one built on a machine with it runs on one without.
#pragma once

#include "win32/SharedLibrary.h"

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

namespace audio::pulse {

// Every function of libpulse that the backend calls.
#define QVR_PULSE_FUNCTIONS(X)                                                                     \
  X(pa_strerror)                                                                                   \
  X(pa_rtclock_now)                                                                                \
  X(pa_threaded_mainloop_new)                                                                      \
  X(pa_threaded_mainloop_free)                                                                     \
  X(pa_threaded_mainloop_start)                                                                    \
  X(pa_threaded_mainloop_stop)                                                                     \
  X(pa_threaded_mainloop_lock)                                                                     \
  X(pa_threaded_mainloop_unlock)                                                                   \
  X(pa_threaded_mainloop_wait)                                                                     \
  X(pa_threaded_mainloop_signal)                                                                   \
  X(pa_threaded_mainloop_get_api)                                                                  \
  X(pa_context_new)                                                                                \
  X(pa_context_unref)                                                                              \
  X(pa_context_connect)                                                                            \
  X(pa_context_disconnect)                                                                         \
  X(pa_context_set_state_callback)                                                                 \
  X(pa_context_get_state)                                                                          \
  X(pa_context_errno)                                                                              \
  X(pa_context_rttime_new)                                                                         \
  X(pa_context_get_server_info)                                                                    \
  X(pa_context_get_sink_info_by_name)                                                              \
  X(pa_context_get_source_info_list)                                                               \
  X(pa_operation_get_state)                                                                        \
  X(pa_operation_cancel)                                                                           \
  X(pa_operation_unref)                                                                            \
  X(pa_stream_new)                                                                                 \
  X(pa_stream_unref)                                                                               \
  X(pa_stream_connect_record)                                                                      \
  X(pa_stream_disconnect)                                                                          \
  X(pa_stream_set_state_callback)                                                                  \
  X(pa_stream_set_read_callback)                                                                   \
  X(pa_stream_get_state)                                                                           \
  X(pa_stream_peek)                                                                                \
  X(pa_stream_drop)                                                                                \
  X(pa_stream_get_latency)

// The loaded library and its functions, each a member of the function's own name and type.
// Constructing it loads libpulse.so.0; a missing library or function throws NoServer naming it.
class Library {
public:
  Library();

private:
  // First, so that it is open when the members below are resolved.
  win32::SharedLibrary library_;

public:
#define QVR_PULSE_MEMBER(name) decltype(&::name) name = library_.Resolve<decltype(&::name)>(#name);
  QVR_PULSE_FUNCTIONS(QVR_PULSE_MEMBER)
#undef QVR_PULSE_MEMBER
};

} // namespace audio::pulse
