/*
 * Implements closing and whole-file copying through the winsys calls, turning a nonzero error from
 * CopyOver into FALSE with errno set.
 */
#include "vcl/Kernel.h"
#include "win32/SystemFiles.h"

#include <cerrno>

namespace vcl {

FileHandle::~FileHandle() {
  if (fd_ >= 0)
    winsys::Close(fd_);
}

bool FileHandle::Close() {
  int fd = fd_;
  fd_ = -1;
  return winsys::Close(fd) == 0;
}

BOOL CopyFileFromHandle(int existingFile, const char* newFile) {
  if (int error = winsys::CopyOver(existingFile, newFile)) {
    errno = error;
    return FALSE;
  }
  return TRUE;
}

} // namespace vcl
