#include "Host.h"

#include <cstdio>
#include <io.h>
#include <windows.h>

namespace host {

namespace {

void (*stopHandler)() = nullptr;

// Runs on a thread of its own; answering TRUE keeps the process alive to finish the file.
BOOL WINAPI OnConsoleEvent(DWORD) {
  stopHandler();
  return TRUE;
}

double Seconds(const FILETIME& time) {
  const ULONGLONG ticks = ULONGLONG(time.dwHighDateTime) << 32 | time.dwLowDateTime;
  return double(ticks) / 1e7; // 100 ns units
}

} // namespace

double CpuSeconds() {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user))
    return 0;
  return Seconds(kernel) + Seconds(user);
}

bool StdinIsTerminal() {
  return _isatty(_fileno(stdin)) != 0;
}

bool StderrIsTerminal() {
  return _isatty(_fileno(stderr)) != 0;
}

void OnStopRequest(void (*onStop)()) {
  stopHandler = onStop;
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

} // namespace host
