#include "vcl/Kernel.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace vcl {

namespace {

// Bytes copied between two starts of write-back: the disk writes what is copied while the copy
// goes on, so the final fsync finds little left to write.
constexpr std::size_t kPiece = std::size_t{8} << 20;
constexpr std::size_t kBufferSize = std::size_t{1} << 20;

// Writes all of `data` at `pos`.
bool WriteAt(int fd, const char* data, std::size_t size, off_t pos) {
  while (size > 0) {
    ssize_t n = ::pwrite(fd, data, size, pos);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    data += n;
    size -= std::size_t(n);
    pos += n;
  }
  return true;
}

// Copies `from`, from its start to its end, into the empty file `to`: inside the kernel where it
// can (copy_file_range), through a buffer where not.
bool CopyAll(int from, int to) {
  off_t in = 0, out = 0, flushed = 0;
  bool inKernel = true;
  std::vector<char> buffer;
  for (;;) {
    ssize_t n = 0;
    if (inKernel) {
      n = ::copy_file_range(from, &in, to, &out, kPiece, 0);
      if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
        inKernel = false; // another file system, or an old kernel
        continue;
      }
    } else {
      buffer.resize(kBufferSize);
      n = ::pread(from, buffer.data(), buffer.size(), in);
      if (n > 0 && !WriteAt(to, buffer.data(), std::size_t(n), out))
        return false;
      if (n > 0) {
        in += n;
        out += n;
      }
    }
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return n == 0;
    if (std::size_t(out - flushed) >= kPiece) {
      // Only a hint: the fsync that follows reports any failure.
      ::sync_file_range(to, flushed, out - flushed, SYNC_FILE_RANGE_WRITE);
      flushed = out;
    }
  }
}

// Makes a rename in the directory of `path` durable.
bool SyncDirectory(const std::string& path) {
  std::string::size_type slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  FileHandle handle(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return handle.Get() >= 0 && ::fsync(handle.Get()) == 0 && handle.Close();
}

} // namespace

FileHandle::~FileHandle() {
  if (fd_ >= 0)
    ::close(fd_);
}

bool FileHandle::Close() {
  int fd = fd_;
  fd_ = -1;
  return ::close(fd) == 0;
}

BOOL CopyFileFromHandle(int existingFile, const char* newFile) {
  struct stat info {};
  if (::fstat(existingFile, &info) != 0)
    return FALSE;
  if (!S_ISREG(info.st_mode)) {
    errno = EINVAL;
    return FALSE;
  }
  std::string temp = std::string(newFile) + ".XXXXXX";
  FileHandle to(::mkostemp(temp.data(), O_CLOEXEC));
  if (to.Get() < 0)
    return FALSE;
  bool copied = ::fchmod(to.Get(), 0644) == 0 && CopyAll(existingFile, to.Get()) &&
                ::fsync(to.Get()) == 0 && to.Close();
  if (!copied || ::rename(temp.c_str(), newFile) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    errno = err;
    return FALSE;
  }
  return SyncDirectory(newFile) ? TRUE : FALSE;
}

} // namespace vcl
