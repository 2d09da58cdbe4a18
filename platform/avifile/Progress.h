// How a save or an export reports its progress: 0 first, then each frame's share up to 99, and 100
// once the file is complete under its name.
#pragma once

#include "avifile/Error.h"
#include "avifile/Save.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>

namespace avifile {

class ProgressReporter {
public:
  // `what` names the work in the error of a cancel: "the save", "the export".
  ProgressReporter(const SaveProgress& progress, std::size_t frames, std::string what)
      : progress_(progress), frames_(std::max<std::size_t>(frames, 1)), what_(std::move(what)) {
    Report(0);
  }
  // Frame `n` (from 0) is done. Throws Error(AVIERR_USERABORT) when the callback cancels.
  void Done(std::size_t n) {
    // 100 is kept for when the file is complete.
    Report(std::min(99, static_cast<int>((n + 1) * 100 / frames_)));
  }
  // The file is in place: its answer changes nothing.
  void Finished() {
    if (progress_)
      progress_(100);
  }

private:
  void Report(int percent) {
    if (!progress_ || percent == last_)
      return;
    last_ = percent;
    if (!progress_(percent))
      throw Error(AVIERR_USERABORT, what_ + " was cancelled");
  }

  const SaveProgress& progress_;
  std::size_t frames_;
  std::string what_;
  int last_ = -1;
};

} // namespace avifile
