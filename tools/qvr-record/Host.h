// What the recorder asks of the operating system, apart from the library: its CPU time, whether
// standard input and error are a terminal, and the requests to stop (Ctrl-C, SIGTERM and SIGHUP,
// the terminal closing; on Windows Ctrl-C, Ctrl-Break and the console closing).
#pragma once

namespace host {

// User and system CPU seconds of this process so far.
double CpuSeconds();
bool StdinIsTerminal();
bool StderrIsTerminal();
// `onStop` runs on each stop request, in a signal handler or another thread: it may only touch
// atomics.
void OnStopRequest(void (*onStop)());

} // namespace host
