#include "vcl/Kernel.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace vcl {

namespace {

class Fd {
public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int Get() const { return fd_; }
  // Closes now, reporting a failed close (a failed write can show only here).
  bool Close() {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

private:
  int fd_;
};

bool CopyAll(int from, int to) {
  for (;;) {
    ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
    if (n == 0)
      return true;
    if (n > 0)
      continue;
    if (errno == EINTR)
      continue;
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP)
      return false;
    break; // this kernel or file system cannot: copy through a buffer
  }
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = ::read(from, buffer, sizeof buffer);
    if (n == 0)
      return true;
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(to, buffer + done, std::size_t(n - done));
      if (w < 0) {
        if (errno == EINTR)
          continue;
        return false;
      }
      done += w;
    }
  }
}

} // namespace

BOOL CopyFileA(const char* existingFile, const char* newFile, BOOL failIfExists) {
  Fd from(::open(existingFile, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  if (from.Get() < 0 || ::fstat(from.Get(), &info) != 0)
    return FALSE;
  if (!S_ISREG(info.st_mode)) {
    errno = EINVAL;
    return FALSE;
  }
  std::string temp = std::string(newFile) + ".XXXXXX";
  Fd to(::mkostemp(temp.data(), O_CLOEXEC));
  if (to.Get() < 0)
    return FALSE;
  bool ok = ::fchmod(to.Get(), 0644) == 0 && CopyAll(from.Get(), to.Get()) &&
            ::fsync(to.Get()) == 0 && to.Close();
  if (ok)
    ok = failIfExists ? ::link(temp.c_str(), newFile) == 0 : ::rename(temp.c_str(), newFile) == 0;
  int err = errno;
  if (failIfExists || !ok)
    ::unlink(temp.c_str());
  errno = err;
  return ok ? TRUE : FALSE;
}

} // namespace vcl
