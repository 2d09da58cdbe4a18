// Waiting in a test for what another thread or program does.
#pragma once

#include <chrono>
#include <thread>

namespace qvrtest {

// True once `condition` holds, checking it every `poll` until `deadline` has passed.
template <class Condition>
bool Eventually(Condition condition, std::chrono::milliseconds deadline = std::chrono::seconds(30),
                std::chrono::milliseconds poll = std::chrono::milliseconds(50)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end)
      return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

} // namespace qvrtest
