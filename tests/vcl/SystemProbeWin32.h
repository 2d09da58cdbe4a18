// The system calls behind SystemProbe on Windows, apart from our own Win32-shaped headers.
#pragma once

#include <functional>

namespace vcltest {

bool EventSignalled(void* event, int timeoutMs);
int ThisThreadPriority();
bool RunMessageLoopUntil(const std::function<bool()>& done, int timeoutMs);

} // namespace vcltest
