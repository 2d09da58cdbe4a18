// Checks of how one of our command-line tools ends a run, above all one it refuses: the exit
// status it ends with and what it says on standard error. Its users link GoogleTest.
#pragma once

#include "Process.h"

#include <gtest/gtest.h>
#include <string>

namespace qvrtest {

// Success when `run` ended with `exitCode` and its standard error holds `message`; the failure
// says what differed and shows the standard error.
inline testing::AssertionResult ExitedSaying(const ProcessResult& run, int exitCode,
                                             const std::string& message) {
  if (run.exitCode != exitCode) {
    return testing::AssertionFailure()
           << "exit status " << run.exitCode << ", not " << exitCode << "; standard error:\n"
           << run.err;
  }
  if (run.err.find(message) == std::string::npos) {
    return testing::AssertionFailure() << "standard error does not say \"" << message << "\":\n"
                                       << run.err;
  }
  return testing::AssertionSuccess();
}

} // namespace qvrtest
