// Running the main thread's messages while a test waits for a timer, a thread or the X server.
// Its users link the VCL.
#pragma once

#include "vcl/MessageQueue.h"

#include <chrono>
#include <thread>

namespace qvrtest {

// Runs the main thread's messages until `done` holds (true) or `deadline` passes (false),
// resting `poll` between rounds.
template <class Done>
bool PumpUntil(Done done, std::chrono::milliseconds deadline = std::chrono::seconds(20),
               std::chrono::milliseconds poll = std::chrono::milliseconds(1)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end)
      return false;
    vcl::Application().ProcessMessages();
    std::this_thread::sleep_for(poll);
  }
  return true;
}

// Runs the main thread's messages for `span`, resting `poll` between rounds, so that whatever
// would come in that time does.
inline void PumpFor(std::chrono::milliseconds span,
                    std::chrono::milliseconds poll = std::chrono::milliseconds(1)) {
  const auto end = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < end) {
    vcl::Application().ProcessMessages();
    std::this_thread::sleep_for(poll);
  }
}

} // namespace qvrtest
