// A new file written beside its final name under a temporary one, so that the name only ever
// holds a complete file: renamed into place when done, removed when dropped before that.
#pragma once

#include "avifile/FileIO.h"

#include <memory>
#include <string>

namespace avifile {

class TempFile {
public:
  // Creates ".NAME.PID.RANDOM.tmp" in the target's folder; throws avifile::Error when no name is
  // free or the file cannot be created.
  explicit TempFile(const std::string& target);
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  std::unique_ptr<OutputFile> TakeFile() { return std::move(file_); }
  // Puts the file under `target`; `removeFirst` as RenameFile takes it.
  void RenameTo(const std::string& target, bool removeFirst);

private:
  std::unique_ptr<OutputFile> file_;
  std::string path_;
};

} // namespace avifile
