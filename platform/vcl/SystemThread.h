// The operating system's side of TThread: naming the calling thread, and its scheduling priority.
#pragma once

#include <cstdint>

namespace vcl {

// A system thread identifier (a Linux thread id, a Windows thread id); 0 names no thread.
using SystemThreadId = std::int64_t;

SystemThreadId CurrentSystemThread() noexcept;
// Applies a TThreadPriority (its ordinal, tpIdle 0 to tpTimeCritical 6) to the thread as far as
// the system allows; a refusal leaves it as it was. Kept free of the VCL's headers, so that the
// Windows implementation can include the system's.
void ApplyPriority(SystemThreadId thread, int priority) noexcept;

} // namespace vcl
