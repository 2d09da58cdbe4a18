// A new file beside a target name under a temporary name of its own, renamed over the target when
// complete and removed otherwise, so that the target only ever names a whole file.
#pragma once

#include "avifile/FileIO.h"

#include <memory>
#include <string>

namespace avifile {

class TempFile {
public:
  // Creates ".NAME.PID.RANDOM.tmp" in the target's folder (never following a link planted at a
  // name); throws Error.
  explicit TempFile(const std::string& target);
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  const std::string& Path() const { return path_; }
  // The file, open for writing; the caller owns it from then on.
  std::unique_ptr<OutputFile> TakeFile() { return std::move(file_); }
  // Renames the file over `target` (see RenameFile); it is then no longer removed.
  void RenameTo(const std::string& target, bool removeFirst = false);

private:
  std::unique_ptr<OutputFile> file_;
  std::string path_;
};

} // namespace avifile
