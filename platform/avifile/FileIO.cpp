/*
 * Does positioned reads and writes on file descriptors, retrying interrupted calls, resuming
 * partial transfers and turning failures into Error. An output file keeps its own end position:
 * appends write there and move it on success, patches stay below it, and rolling back lowers it
 * without touching the disk, so cutting the file is a separate step. Input files fix their size at
 * open and check reads against it before any system call. Copying from an input to an output hands
 * the raw descriptor over, so the bytes can stay inside the kernel.
 */
#include "avifile/FileIO.h"

#include "avifile/AVIFile.h"
#include "avifile/Error.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace avifile {

namespace {

// The iovec arrays have this fixed size, so gathering allocates nothing; a caller passing more
// pieces gets an error, not an overrun.
constexpr std::size_t kMaxPieces = 4;

// Gathers the pieces into an iovec array, skipping empty ones.
std::size_t Gather(std::initializer_list<Bytes> pieces, std::array<iovec, kMaxPieces>& iov,
                   std::uint64_t& total) {
  if (pieces.size() > kMaxPieces)
    throw Error(AVIERR_INTERNAL, "too many pieces in one write");
  std::size_t n = 0;
  total = 0;
  for (Bytes piece : pieces) {
    // An empty piece would add nothing, and a write made only of empty ones returns 0, which
    // Append takes for a failure. With all pieces empty the count is 0 and Append writes nothing.
    if (piece.empty())
      continue;
    iov[n].iov_base = const_cast<std::uint8_t*>(piece.data());
    iov[n].iov_len = piece.size();
    total += piece.size();
    ++n;
  }
  return n;
}

// Moves past `done` bytes of the iovec array after a partial transfer.
void Advance(iovec*& iov, std::size_t& count, std::size_t done) {
  // Pieces of 8 and 100 bytes with 20 done: the first is passed, leaving 12, and the second then
  // starts 12 bytes further on with 88 left. The >= makes a piece that ended exactly count as
  // finished, so a complete transfer brings the count to 0 and ends the caller's loop.
  while (count > 0 && done >= iov->iov_len) {
    done -= iov->iov_len;
    ++iov;
    --count;
  }
  if (count > 0) {
    iov->iov_base = static_cast<std::uint8_t*>(iov->iov_base) + done;
    iov->iov_len -= done;
  }
}

// Callers pass the end of the transfer, so the later casts of positions inside it to off_t lose
// nothing. The code tells a read failure from a write failure.
void CheckOffset(std::uint64_t pos, const std::string& path, HRESULT code) {
  if (pos > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
    throw Error(code, "offset out of range in '" + path + "'");
}

// Takes the lock of the file open as `fd` without waiting.
void Lock(int fd, const std::string& path, FileLock lock) {
  if (lock == FileLock::None)
    return;
  while (::flock(fd, (lock == FileLock::Exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
    if (errno == EINTR)
      continue;
    if (errno == EWOULDBLOCK)
      throw Error(AVIERR_FILEOPEN,
                  "'" + path + "' is locked: another program is writing or repairing it");
    if (errno == ENOLCK || errno == EOPNOTSUPP || errno == EINVAL)
      return; // a file system without locks
    throw Error(AVIERR_FILEOPEN, "lock", path, errno);
  }
}

} // namespace

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0)
      ::close(fd_);
    // Release empties the other object, so the descriptor is closed once. Without the self-check
    // above, assigning to itself would close the descriptor and keep its number.
    fd_ = other.Release();
  }
  return *this;
}

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0)
    ::close(fd_);
}

OutputFile::OutputFile(const std::string& path, Mode mode) : path_(path) {
  int flags = O_CREAT | O_CLOEXEC;
  // Replace opens without O_TRUNC because the lock comes first: a file that another program holds
  // must keep its contents when this open is refused.
  flags |= mode == Mode::Replace ? O_WRONLY : O_RDWR | O_EXCL | O_NOFOLLOW;
  FileDescriptor file(::open(path.c_str(), flags, 0666));
  if (!file)
    throw Error(AVIERR_FILEOPEN, "create", path, errno);
  Lock(file.Get(), path, FileLock::Exclusive);
  // Only a regular file has contents to drop (a device, /dev/full say, takes writes as it is).
  struct stat st {};
  if (mode == Mode::Replace && ::fstat(file.Get(), &st) == 0 && S_ISREG(st.st_mode) &&
      ::ftruncate(file.Get(), 0) != 0)
    throw Error(AVIERR_FILEOPEN, "truncate", path, errno);
  // Until here the local owner holds the descriptor, since a constructor that throws does not run
  // the class's destructor.
  fd_ = file.Release();
}

OutputFile::~OutputFile() {
  if (fd_ >= 0)
    ::close(fd_);
}

void OutputFile::Append(std::initializer_list<Bytes> pieces) {
  std::array<iovec, kMaxPieces> storage{};
  std::uint64_t total = 0;
  std::size_t count = Gather(pieces, storage, total);
  iovec* iov = storage.data();
  std::uint64_t pos = end_;
  CheckOffset(pos + total, path_, AVIERR_FILEWRITE);
  while (count > 0) {
    ssize_t n = ::pwritev(fd_, iov, static_cast<int>(count), static_cast<off_t>(pos));
    if (n < 0) {
      if (errno == EINTR)
        continue;
      throw Error(AVIERR_FILEWRITE, "write", path_, errno);
    }
    // Pieces here are never empty, so a 0 means no progress, and retrying could loop forever.
    // errno is not set in this case, hence the explicit EIO.
    if (n == 0)
      throw Error(AVIERR_FILEWRITE, "write", path_, EIO);
    pos += static_cast<std::uint64_t>(n);
    Advance(iov, count, static_cast<std::size_t>(n));
  }
  // Moved only once all pieces are written. After a throw the end is where it was, and the next
  // append overwrites whatever part reached the file.
  end_ = pos;
  if (writeBehind_)
    SendBehind();
}

namespace {
// The part of a file kept cached, and the size of each window sent to the disk.
constexpr std::uint64_t kCachedHead = std::uint64_t(1) << 20;
constexpr std::uint64_t kBehindWindow = std::uint64_t(16) << 20;
} // namespace

void OutputFile::WriteBehind() {
  writeBehind_ = true;
  // Starting both marks at 1 MiB or later keeps the head out of the windows that are sent and
  // dropped.
  sent_ = dropped_ = std::max(sent_, kCachedHead);
}

void OutputFile::SendBehind() {
  // With the marks at 1 MiB, the first window goes out when the end reaches 17 MiB; at 33 MiB that
  // one is waited for and dropped, and the next is started. This check also keeps end_ - sent_
  // from wrapping when a roll back has put the end below sent_.
  if (end_ < sent_ + kBehindWindow)
    return;
  // The window sent last time has had a window's writing to reach the disk; once it has, its
  // pages go. The return values are not looked at: these only advise the system.
  if (sent_ > dropped_) {
    ::sync_file_range(fd_, static_cast<off_t>(dropped_), static_cast<off_t>(sent_ - dropped_),
                      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                          SYNC_FILE_RANGE_WAIT_AFTER);
    ::posix_fadvise(fd_, static_cast<off_t>(dropped_), static_cast<off_t>(sent_ - dropped_),
                    POSIX_FADV_DONTNEED);
    dropped_ = sent_;
  }
  ::sync_file_range(fd_, static_cast<off_t>(sent_), static_cast<off_t>(end_ - sent_),
                    SYNC_FILE_RANGE_WRITE);
  sent_ = end_;
}

void OutputFile::PatchAt(std::uint64_t pos, Bytes bytes) {
  // A patch may only replace bytes already appended; it never moves the end.
  if (pos + bytes.size() > end_)
    throw Error(AVIERR_INTERNAL, "patch beyond the written part of '" + path_ + "'");
  while (!bytes.empty()) {
    ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(pos));
    if (n < 0) {
      if (errno == EINTR)
        continue;
      throw Error(AVIERR_FILEWRITE, "write", path_, errno);
    }
    if (n == 0)
      throw Error(AVIERR_FILEWRITE, "write", path_, EIO);
    pos += static_cast<std::uint64_t>(n);
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
}

void OutputFile::AppendFrom(int sourceFd, const std::string& sourceName, std::uint64_t sourcePos,
                            std::uint64_t size) {
  std::uint64_t pos = end_;
  CheckOffset(pos + size, path_, AVIERR_FILEWRITE);
  CheckOffset(sourcePos + size, sourceName, AVIERR_FILEREAD);
  bool inKernel = true;
  std::vector<std::uint8_t> buffer;
  while (size > 0) {
    if (inKernel) {
      auto in = static_cast<off64_t>(sourcePos), out = static_cast<off64_t>(pos);
      ssize_t n = ::copy_file_range(sourceFd, &in, fd_, &out, size, 0);
      // The counters already include what the kernel copied, so the buffered path carries on from
      // there.
      if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL)) {
        inKernel = false; // another file system, or an old kernel: copy through a buffer
        continue;
      }
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0)
        throw Error(AVIERR_FILEWRITE, "copy into", path_, errno);
      if (n == 0)
        throw Error(AVIERR_FILEREAD, "'" + sourceName + "' became shorter while it was copied");
      sourcePos += static_cast<std::uint64_t>(n);
      pos += static_cast<std::uint64_t>(n);
      size -= static_cast<std::uint64_t>(n);
      continue;
    }
    // At most 1 MiB at a time: 2.5 MiB left takes reads of up to 1, 1 and 0.5 MiB.
    buffer.resize(static_cast<std::size_t>(std::min<std::uint64_t>(size, 1 << 20)));
    ssize_t got = ::pread(sourceFd, buffer.data(), buffer.size(), static_cast<off_t>(sourcePos));
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0)
      throw Error(AVIERR_FILEREAD, "read", sourceName, errno);
    if (got == 0)
      throw Error(AVIERR_FILEREAD, "'" + sourceName + "' became shorter while it was copied");
    // Append writes at end_, which does not yet include bytes the kernel copied.
    end_ = pos;
    Append({Bytes(buffer.data(), static_cast<std::size_t>(got))});
    sourcePos += static_cast<std::uint64_t>(got);
    pos += static_cast<std::uint64_t>(got);
    size -= static_cast<std::uint64_t>(got);
  }
  // A copy made wholly in the kernel moves the end only here, while the buffered path moves it
  // chunk by chunk. A caller that wants the old end back after a failure should note Tell() first
  // and use RollBack.
  end_ = pos;
}

void OutputFile::RollBack(std::uint64_t pos) {
  if (pos > end_)
    throw Error(AVIERR_INTERNAL, "roll back beyond the written part of '" + path_ + "'");
  end_ = pos;
}

void OutputFile::TruncateToEnd() {
  if (::ftruncate(fd_, static_cast<off_t>(end_)) != 0)
    throw Error(AVIERR_FILEWRITE, "truncate", path_, errno);
}

void OutputFile::Close() {
  if (fd_ < 0)
    return;
  int fd = fd_;
  // Cleared before closing, so the destructor does not close the number again, even when this
  // throws. On Linux an interrupted close has already released the descriptor, so EINTR is not an
  // error.
  fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR)
    throw Error(AVIERR_FILEWRITE, "close", path_, errno);
}

FileDescriptor OutputFile::Duplicate() const {
  FileDescriptor copy(::fcntl(fd_, F_DUPFD_CLOEXEC, 0));
  if (!copy)
    throw Error(AVIERR_FILEOPEN, "duplicate the descriptor of", path_, errno);
  return copy;
}

InputFile::InputFile(const std::string& path, FileLock lock) : path_(path) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file)
    throw Error(AVIERR_FILEOPEN, "open", path, errno);
  struct stat st {};
  if (::fstat(file.Get(), &st) != 0)
    throw Error(AVIERR_FILEOPEN, "stat", path, errno);
  // fstat succeeded, so errno holds no reason; one is chosen here.
  if (!S_ISREG(st.st_mode))
    throw Error(AVIERR_FILEOPEN, "open", path, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  Lock(file.Get(), path, lock);
  size_ = static_cast<std::uint64_t>(st.st_size);
  fd_ = file.Release();
}

InputFile::~InputFile() {
  if (fd_ >= 0)
    ::close(fd_);
}

void InputFile::ReadAt(std::uint64_t pos, MutableBytes first, MutableBytes second) const {
  std::array<iovec, 2> storage{};
  std::size_t count = 0;
  for (MutableBytes piece : {first, second}) {
    if (piece.empty())
      continue;
    storage[count].iov_base = piece.data();
    storage[count].iov_len = piece.size();
    ++count;
  }
  std::uint64_t total = first.size() + second.size();
  // Subtracting after the first test avoids an overflow in pos + total. With a size of 100 and pos
  // 90, 20 bytes are refused because only 10 remain.
  if (pos > size_ || total > size_ - pos)
    throw Error(AVIERR_FILEREAD, "read past the end of '" + path_ + "'");
  iovec* iov = storage.data();
  while (count > 0) {
    ssize_t n = ::preadv(fd_, iov, static_cast<int>(count), static_cast<off_t>(pos));
    if (n < 0) {
      if (errno == EINTR)
        continue;
      throw Error(AVIERR_FILEREAD, "read", path_, errno);
    }
    if (n == 0)
      throw Error(AVIERR_FILEREAD, "'" + path_ + "' became shorter while it was read");
    pos += static_cast<std::uint64_t>(n);
    Advance(iov, count, static_cast<std::size_t>(n));
  }
}

void InputFile::CopyTo(std::uint64_t pos, std::uint64_t size, OutputFile& out) const {
  if (pos > size_ || size > size_ - pos)
    throw Error(AVIERR_FILEREAD, "read past the end of '" + path_ + "'");
  out.AppendFrom(fd_, path_, pos, size);
}

void RenameFile(const std::string& from, const std::string& to, bool removeFirst) {
  if (removeFirst)
    ::unlink(to.c_str()); // on a failure the rename tells why, if it fails too
  // On its own, rename swaps the entry in one step, so anyone opening the name finds the old file
  // or the new one.
  if (::rename(from.c_str(), to.c_str()) != 0)
    throw Error(AVIERR_FILEWRITE, "rename", to, errno);
}

// A failure is ignored and nothing is thrown, but errno may change, so save it first if it is
// still needed.
void RemoveFile(const std::string& path) noexcept {
  ::unlink(path.c_str());
}

} // namespace avifile
