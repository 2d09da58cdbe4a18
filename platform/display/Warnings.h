// Warnings of the display layer: what a program may want to tell its user, such as a slower way
// of grabbing taken because the server lacks an extension. The library itself never writes to
// standard error; by default each warning goes there once, as "qvr: <warning>", and a program
// may set a sink of its own (the tools print with their own name).
#pragma once

#include <functional>
#include <string>

namespace display {

using WarningSink = std::function<void(const std::string& warning)>;

// Sends every later warning to `sink`, from any thread, one at a time; an empty sink restores
// the default.
void SetWarningSink(WarningSink sink);

// Hands a warning to the sink.
void Warn(const std::string& warning);

} // namespace display
