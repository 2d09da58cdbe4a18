/*
 * Names the calling thread by its Windows id, and applies priorities 0 to 6 through a table, so
 * that 3 becomes THREAD_PRIORITY_NORMAL.
 */
#include "vcl/SystemThread.h"

#include <windows.h>

namespace vcl {

namespace {

// The Windows thread priorities of the VCL's priorities, tpIdle to tpTimeCritical.
constexpr int SystemPriorities[] = {
    THREAD_PRIORITY_IDLE,          THREAD_PRIORITY_LOWEST,       THREAD_PRIORITY_BELOW_NORMAL,
    THREAD_PRIORITY_NORMAL,        THREAD_PRIORITY_ABOVE_NORMAL, THREAD_PRIORITY_HIGHEST,
    THREAD_PRIORITY_TIME_CRITICAL,
};

} // namespace

SystemThreadId CurrentSystemThread() noexcept {
  return GetCurrentThreadId();
}

void ApplyPriority(SystemThreadId thread, int priority) noexcept {
  if (priority < 0 || priority > 6)
    return;
  // The id must first be opened as a handle; if that fails, the priority stays unchanged.
  HANDLE handle = OpenThread(THREAD_SET_INFORMATION, FALSE, static_cast<DWORD>(thread));
  if (!handle)
    return;
  SetThreadPriority(handle, SystemPriorities[priority]);
  CloseHandle(handle);
}

} // namespace vcl
