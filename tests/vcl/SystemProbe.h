// What the tests ask the operating system directly: whether Application's queue signals a
// waiting call, and the calling thread's priority.
#pragma once

#include "vcl/MessageQueue.h"

#include <functional>

namespace vcltest {

// Whether the queue's descriptor becomes readable (its event signalled, on Windows) within
// `timeoutMs`.
bool MessageSignalled(const vcl::TMessageQueue& app, int timeoutMs = 0);

#ifdef _WIN32
// GetThreadPriority of the calling thread.
int CurrentThreadPriority();
// Runs a message loop of the system's own, as Windows' modal loops do (a message box, a window
// being moved), until `done` or `timeoutMs`; false on the timeout.
bool RunSystemLoopUntil(const std::function<bool()>& done, int timeoutMs);
#endif

} // namespace vcltest
