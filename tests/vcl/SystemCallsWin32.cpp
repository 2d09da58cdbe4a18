/*
 * Makes the Win32 calls behind the probes: waiting on an event, reading the thread priority and
 * pumping messages.
 */
#include "SystemProbeWin32.h"

#include <windows.h>

namespace vcltest {

bool EventSignalled(void* event, int timeoutMs) {
  return WaitForSingleObject(event, static_cast<DWORD>(timeoutMs)) == WAIT_OBJECT_0;
}

int ThisThreadPriority() {
  return GetThreadPriority(GetCurrentThread());
}

bool RunMessageLoopUntil(const std::function<bool()>& done, int timeoutMs) {
  const ULONGLONG end = GetTickCount64() + static_cast<ULONGLONG>(timeoutMs);
  while (!done()) {
    if (GetTickCount64() > end)
      return false;
    // Wakes at least every 50 ms, because done may turn true or the time run out without a message
    // arriving.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
  return true;
}

} // namespace vcltest
