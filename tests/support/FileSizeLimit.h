// Caps the size of files this process writes for a scope, so that writes past it fail (with
// EFBIG, SIGXFSZ ignored) as they do on a full disk; the old limit comes back at its end.
#pragma once

#include <csignal>
#include <sys/resource.h>

namespace qvrtest {

class FileSizeLimit {
public:
  explicit FileSizeLimit(rlim_t bytes) {
    std::signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &old_);
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() { setrlimit(RLIMIT_FSIZE, &old_); }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
  rlimit old_{};
};

} // namespace qvrtest
