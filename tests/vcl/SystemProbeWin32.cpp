/*
 * Forwards the probes to the functions that make the Win32 calls, handing over the queue's event
 * as a plain pointer.
 */
#include "SystemProbeWin32.h"

#include "SystemProbe.h"

namespace vcltest {

bool MessageSignalled(const vcl::TMessageQueue& app, int timeoutMs) {
  return EventSignalled(app.MessageEvent(), timeoutMs);
}

int CurrentThreadPriority() {
  return ThisThreadPriority();
}

bool RunSystemLoopUntil(const std::function<bool()>& done, int timeoutMs) {
  return RunMessageLoopUntil(done, timeoutMs);
}

} // namespace vcltest
