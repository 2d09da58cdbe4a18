#include "vcl/SystemThread.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

namespace vcl {

namespace {

// The system's nice values for the VCL's priorities; tpIdle uses the idle scheduling class
// instead. Raising a priority usually needs privileges, and a refusal leaves it as it was.
constexpr int NiceValues[] = {19, 10, 5, 0, -5, -10, -20};

} // namespace

SystemThreadId CurrentSystemThread() noexcept {
  return ::gettid();
}

void ApplyPriority(SystemThreadId thread, int priority) noexcept {
  if (priority < 0 || priority > 6)
    return;
  const auto tid = static_cast<pid_t>(thread);
  sched_param param{};
  if (priority == 0) {
    ::sched_setscheduler(tid, SCHED_IDLE, &param);
    return;
  }
  ::sched_setscheduler(tid, SCHED_OTHER, &param);
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), NiceValues[priority]);
}

} // namespace vcl
