// The kernel services the recorder uses for its files.
#pragma once

#include "win32/Windows.h"

namespace vcl {

// A file descriptor with one owner, closed with it.
class FileHandle {
public:
  explicit FileHandle(int fd = -1) : fd_(fd) {}
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle();

  int Get() const { return fd_; }
  // Closes now, reporting a failed close (a failed write can show only here).
  bool Close();

private:
  int fd_;
};

// Copies the regular file open as `existingFile`, from its start, over `newFile`: whatever name
// that file has by now, or whatever lies under its old name, the copy holds what the descriptor
// reads. The copy is written beside `newFile`, made durable, and renamed over it only when
// complete, so a failure or a crash leaves `newFile` as it was; a link at `newFile` is replaced,
// not followed. FALSE on failure, with errno set.
BOOL CopyFileFromHandle(int existingFile, const char* newFile);

} // namespace vcl
