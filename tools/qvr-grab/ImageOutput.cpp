/*
 * Sends bytes to a temporary file, or to standard output for "-", and moves the file onto its
 * final name at the end. An empty temporary_ marks that there is nothing to close, rename or
 * remove, so Commit and the destructor return at once. The first failed write stays in error_ and
 * stops later ones.
 */
#include "ImageOutput.h"

#include "avifile/Error.h"
#include "avifile/FileIO.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <stdexcept>
#include <unistd.h>
#include <utility>

namespace {

// The temporary file is new (a link planted at its name is not followed) and, on Windows, binary.
#ifdef _WIN32
constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_EXCL | O_BINARY;
#else
constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW;
#endif
constexpr int kStandardOutput = 1;

} // namespace

ImageOutput::ImageOutput(std::string name) : name_(std::move(name)) {
  if (name_ == "-") {
    fd_ = kStandardOutput;
    return;
  }
  // ".NAME.1a2b3c4d.tmp" beside NAME, hidden from a listing of the folder.
  const std::string::size_type slash = name_.find_last_of("/\\");
  // "out/a.png" splits into "out/" and "a.png"; the temporary file stays in the target's folder,
  // so the rename need not cross file systems.
  const std::string dir = slash == std::string::npos ? "" : name_.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? name_ : name_.substr(slash + 1);
  std::random_device seed;
  std::mt19937 random(seed());
  // Starting at EEXIST lets the loop begin; only a name already taken earns another try.
  int error = EEXIST;
  for (int attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, ".%08x.tmp", static_cast<unsigned>(random()));
    temporary_ = dir + "." + base + suffix;
    fd_ = ::open(temporary_.c_str(), kCreateFlags, 0666);
    error = fd_ < 0 ? errno : 0;
  }
  if (fd_ < 0) {
    temporary_.clear();
    throw std::runtime_error("cannot create " + name_ + ": " + std::strerror(error));
  }
}

ImageOutput::~ImageOutput() {
  if (temporary_.empty())
    return;
  if (fd_ >= 0)
    ::close(fd_);
  avifile::RemoveFile(temporary_);
}

bool ImageOutput::Write(const void* data, std::size_t size) noexcept {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0 && error_ == 0) {
    // A write may take fewer bytes: 4096 of 65536 leaves 61440 for the next pass. EINTR simply
    // repeats.
    const auto n = ::write(fd_, bytes, size);
    if (n > 0) {
      bytes += n;
      size -= std::size_t(n);
    } else if (n == 0 || errno != EINTR) {
      error_ = n == 0 ? EIO : errno;
    }
  }
  return error_ == 0;
}

void ImageOutput::Put(const void* data, std::size_t size) {
  if (!Write(data, size))
    ThrowFailure();
}

void ImageOutput::ThrowFailure() const {
  throw std::runtime_error("cannot write " + name_ + ": " + std::strerror(error_));
}

void ImageOutput::Commit() {
  if (temporary_.empty())
    return;
  // A write that the system took but could not place on the disk shows at the close.
  const int fd = fd_;
  // Cleared before the close, so that the destructor won't close the descriptor again if this
  // throws.
  fd_ = -1;
  if (::close(fd) != 0) {
    error_ = errno;
    ThrowFailure();
  }
  try {
    avifile::RenameFile(temporary_, name_);
  } catch (const avifile::Error& e) {
    throw std::runtime_error("cannot replace " + name_ + ": " + std::strerror(e.SysError()));
  }
  // Only after the rename; until then the destructor still removes the file.
  temporary_.clear();
}
