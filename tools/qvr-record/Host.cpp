/*
 * Answers the recorder's questions to the system through POSIX calls, and passes stop signals on
 * to one process-wide callback.
 */
#include "Host.h"

#include <csignal>
#include <sys/resource.h>
#include <unistd.h>

namespace host {

namespace {

void (*stopHandler)() = nullptr;

void OnSignal(int) {
  stopHandler();
}

} // namespace

double CpuSeconds() {
  // Zeroed first, so a failed call counts as 0 seconds.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto Seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
}

bool StdinIsTerminal() {
  return isatty(STDIN_FILENO);
}

bool StderrIsTerminal() {
  return isatty(STDERR_FILENO);
}

void OnStopRequest(void (*onStop)()) {
  // Stored before the handlers are installed, since a signal may arrive at once and OnSignal calls
  // through this pointer.
  stopHandler = onStop;
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
}

} // namespace host
