/*
 * Setting a sink and warning share one process-wide state under one mutex, so no sink is replaced
 * while it runs.
 */
#include "display/Warnings.h"

#include <cstdio>
#include <mutex>
#include <set>
#include <utility>

namespace display {

namespace {

struct Sink {
  std::mutex lock;
  WarningSink sink;
  std::set<std::string> shown; // by the default sink, which shows each warning once
};

Sink& TheSink() {
  static Sink sink;
  return sink;
}

} // namespace

void SetWarningSink(WarningSink sink) {
  Sink& s = TheSink();
  std::lock_guard lock(s.lock);
  s.sink = std::move(sink);
}

void Warn(const std::string& warning) {
  Sink& s = TheSink();
  std::lock_guard lock(s.lock);
  if (s.sink) {
    // Called with the lock held: a sink that calls Warn or SetWarningSink would lock the mutex
    // twice.
    s.sink(warning);
    return;
  }
  // Texts given to a custom sink are not remembered here.
  if (s.shown.insert(warning).second)
    std::fprintf(stderr, "qvr: %s\n", warning.c_str());
}

} // namespace display
