/*
 * Creates a uniquely named file beside a target and keeps it open until it is renamed to the
 * target or, on destruction, closed and deleted. An empty path_ means there is nothing left to
 * delete.
 */
#include "avifile/TempFile.h"

#include "avifile/AVIFile.h"
#include "avifile/Error.h"

#include <cerrno>
#include <cstdio>
#include <random>
#include <unistd.h>

namespace avifile {

TempFile::TempFile(const std::string& target) {
#ifdef _WIN32
  // Windows takes either slash between a directory and a name.
  std::string::size_type slash = target.find_last_of("/\\");
#else
  std::string::size_type slash = target.rfind('/');
#endif
  // Keeps the slash: "out/a.avi" splits into "out/" and "a.avi", so the temporary file shares the
  // target's directory and the rename stays within it.
  std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  std::random_device seed;
  std::mt19937 random(seed());
  for (int attempt = 0; attempt < 100 && !file_; ++attempt) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".%d.%08x.tmp", static_cast<int>(::getpid()),
                  static_cast<unsigned>(random()));
    std::string name = dir + "." + base + suffix;
    try {
      file_ = std::make_unique<OutputFile>(name, OutputFile::Mode::CreateNew);
      path_ = name;
    } catch (const Error& e) {
      // Only a name already taken earns another try.
      if (e.SysError() != EEXIST)
        throw;
    }
  }
  if (!file_)
    throw Error(AVIERR_FILEOPEN, "no free temporary name beside '" + target + "'");
}

TempFile::~TempFile() {
  // Closed first, because Windows can refuse to delete an open file.
  file_.reset();
  if (!path_.empty())
    RemoveFile(path_);
}

void TempFile::RenameTo(const std::string& target, bool removeFirst) {
  RenameFile(path_, target, removeFirst);
  // Skipped if RenameFile throws, so the destructor still removes the temporary file.
  path_.clear();
}

} // namespace avifile
