// The file classes on Windows: the same contracts over positioned ReadFile/WriteFile calls.
#include "avifile/AVIFile.h"
#include "avifile/Error.h"
#include "avifile/FileIO.h"
#include "win32/SystemFiles.h"

#include <algorithm>
#include <cerrno>
#include <vector>

namespace avifile {

namespace {

// Reads and writes files at explicit offsets through winsys calls, turning each error code these
// return into an Error, except where a destructor, a move or RemoveFile drops it. An OutputFile
// keeps its own logical end, end_: Append writes there and advances it, PatchAt overwrites below
// it, RollBack lowers it, and TruncateToEnd cuts the file to it. An InputFile checks each range
// against the size found at opening, and CopyTo passes its descriptor to AppendFrom, which copies
// through a buffer.
constexpr std::size_t kCopyBuffer = std::size_t{1} << 20;

// Takes the lock of the file open as `fd` without waiting.
void Lock(int fd, const std::string& path, FileLock lock) {
  if (lock == FileLock::None)
    return;
  const int error = winsys::Lock(fd, lock == FileLock::Exclusive);
  if (error == EWOULDBLOCK)
    throw Error(AVIERR_FILEOPEN,
                "'" + path + "' is locked: another program is writing or repairing it");
  if (error != 0 && error != EINVAL) // EINVAL: a file system without locks
    throw Error(AVIERR_FILEOPEN, "lock", path, error);
}

} // namespace

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0)
      winsys::Close(fd_);
    fd_ = other.Release();
  }
  return *this;
}

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0)
    winsys::Close(fd_);
}

OutputFile::OutputFile(const std::string& path, Mode mode) : path_(path) {
  int fd = -1;
  if (int error = winsys::CreateForWrite(path, mode == Mode::CreateNew, fd))
    throw Error(AVIERR_FILEOPEN, "create", path, error);
  // Owns the descriptor until the constructor's last step: ~OutputFile does not run when the
  // constructor throws, so a failed lock or truncation would otherwise leak it.
  FileDescriptor file(fd);
  // Only a file on a disk has contents to drop and takes a lock (a device, Wine's /dev/full say,
  // takes writes as it is).
  if (winsys::IsDiskFile(file.Get())) {
    // The lock comes before the truncation, so a file that another program holds locked keeps its
    // contents.
    Lock(file.Get(), path, FileLock::Exclusive);
    if (int error = mode == Mode::Replace ? winsys::Truncate(file.Get(), 0) : 0)
      throw Error(AVIERR_FILEOPEN, "truncate", path, error);
  }
  fd_ = file.Release();
}

OutputFile::~OutputFile() {
  if (fd_ >= 0)
    winsys::Close(fd_);
}

void OutputFile::Append(std::initializer_list<Bytes> pieces) {
  std::uint64_t pos = end_;
  for (Bytes piece : pieces) {
    if (int error = winsys::WriteAt(fd_, piece.data(), piece.size(), pos))
      throw Error(AVIERR_FILEWRITE, "write", path_, error);
    pos += piece.size();
  }
  // Moves only after every piece is written; if a write throws, end_ stays put and the next Append
  // starts at the same offset.
  end_ = pos;
}

void OutputFile::PatchAt(std::uint64_t pos, Bytes bytes) {
  if (pos + bytes.size() > end_)
    throw Error(AVIERR_INTERNAL, "patch beyond the written part of '" + path_ + "'");
  if (int error = winsys::WriteAt(fd_, bytes.data(), bytes.size(), pos))
    throw Error(AVIERR_FILEWRITE, "write", path_, error);
}

// Copies in chunks of at most kCopyBuffer: 2.5 MiB takes reads of 1, 1 and 0.5 MiB if each is
// filled. A shorter read is fine, as the loop advances by what it got. Each chunk moves end_, so a
// later failure leaves the earlier chunks appended.
void OutputFile::AppendFrom(int sourceFd, const std::string& sourceName, std::uint64_t sourcePos,
                            std::uint64_t size) {
  std::vector<std::uint8_t> buffer(
      static_cast<std::size_t>(std::min<std::uint64_t>(size, kCopyBuffer)));
  while (size > 0) {
    std::size_t got = 0;
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(size, buffer.size()));
    if (int error = winsys::ReadAt(sourceFd, buffer.data(), want, sourcePos, got))
      throw Error(AVIERR_FILEREAD, "read", sourceName, error);
    if (got == 0)
      throw Error(AVIERR_FILEREAD, "'" + sourceName + "' became shorter while it was copied");
    Append({Bytes(buffer.data(), got)});
    sourcePos += got;
    size -= got;
  }
}

// The system's own write-behind serves here.
void OutputFile::WriteBehind() {}

void OutputFile::RollBack(std::uint64_t pos) {
  if (pos > end_)
    throw Error(AVIERR_INTERNAL, "roll back beyond the written part of '" + path_ + "'");
  // The bytes past the new end stay in the file until later appends overwrite them or
  // TruncateToEnd cuts them off.
  end_ = pos;
}

void OutputFile::TruncateToEnd() {
  if (int error = winsys::Truncate(fd_, end_))
    throw Error(AVIERR_FILEWRITE, "truncate", path_, error);
}

void OutputFile::Close() {
  if (fd_ < 0)
    return;
  int fd = fd_;
  // Cleared before closing, so that neither a second Close nor the destructor closes the
  // descriptor again, even when this throws.
  fd_ = -1;
  if (int error = winsys::Close(fd))
    throw Error(AVIERR_FILEWRITE, "close", path_, error);
}

FileDescriptor OutputFile::Duplicate() const {
  int copy = -1;
  if (int error = winsys::Duplicate(fd_, copy))
    throw Error(AVIERR_FILEOPEN, "duplicate the descriptor of", path_, error);
  return FileDescriptor(copy);
}

InputFile::InputFile(const std::string& path, FileLock lock) : path_(path) {
  int fd = -1;
  if (int error = winsys::OpenForRead(path, fd, size_))
    throw Error(AVIERR_FILEOPEN, "open", path, error);
  FileDescriptor file(fd);
  Lock(file.Get(), path, lock);
  fd_ = file.Release();
}

InputFile::~InputFile() {
  if (fd_ >= 0)
    winsys::Close(fd_);
}

void InputFile::ReadAt(std::uint64_t pos, MutableBytes first, MutableBytes second) const {
  std::uint64_t total = first.size() + second.size();
  // Subtracting avoids overflow in pos + total, and testing pos first keeps the subtraction from
  // wrapping. With size_ 100, pos 90 and 20 bytes wanted, 20 > 10 throws.
  if (pos > size_ || total > size_ - pos)
    throw Error(AVIERR_FILEREAD, "read past the end of '" + path_ + "'");
  for (MutableBytes piece : {first, second}) {
    std::size_t got = 0;
    if (int error = winsys::ReadAt(fd_, piece.data(), piece.size(), pos, got))
      throw Error(AVIERR_FILEREAD, "read", path_, error);
    if (got < piece.size())
      throw Error(AVIERR_FILEREAD, "'" + path_ + "' became shorter while it was read");
    pos += got;
  }
}

void InputFile::CopyTo(std::uint64_t pos, std::uint64_t size, OutputFile& out) const {
  if (pos > size_ || size > size_ - pos)
    throw Error(AVIERR_FILEREAD, "read past the end of '" + path_ + "'");
  out.AppendFrom(fd_, path_, pos, size);
}

void RenameFile(const std::string& from, const std::string& to, bool) {
  if (int error = winsys::Rename(from, to))
    throw Error(AVIERR_FILEWRITE, "rename", to, error);
}

void RemoveFile(const std::string& path) noexcept {
  winsys::Remove(path);
}

} // namespace avifile
