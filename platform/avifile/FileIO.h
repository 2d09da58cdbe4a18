// Files as the AVI writer and reader use them: positioned, checked reads and writes.
//
// Writes go through pwrite/pwritev at explicit positions, so there is no file offset to seek and no
// seek to forget to check; every call either transfers all of its bytes or throws avifile::Error
// with the operation, the file name and the errno.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

namespace avifile {

using Bytes = std::span<const std::uint8_t>;
using MutableBytes = std::span<std::uint8_t>;

// A file descriptor with one owner, closed with it.
class FileDescriptor {
public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.Release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor();

  int Get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Hands the descriptor over to the caller, who closes it.
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

private:
  int fd_ = -1;
};

// The advisory lock of a file (flock on Linux, a byte-range lock far beyond the data on Windows):
// a file being written holds it alone from its open to its close, and readers that ask for it
// share it, so that a second writer of the file or a repair of it refuses at once rather than
// writing beside the first. Taken without waiting: a file that another open holds throws Error
// (AVIERR_FILEOPEN) saying so. A file system without locks leaves the file unlocked.
enum class FileLock {
  None,
  Shared,
  Exclusive,
};

// Where the RIFF writer puts its bytes: appended at the end, and patched in place later.
class ByteSink {
public:
  virtual ~ByteSink() = default;
  // The position of the next appended byte.
  virtual std::uint64_t Tell() const = 0;
  virtual void Append(std::initializer_list<Bytes> pieces) = 0;
  // Overwrites bytes that were appended earlier.
  virtual void PatchAt(std::uint64_t pos, Bytes bytes) = 0;
};

// A file being written. The append position starts at 0 and only moves by appends.
class OutputFile final : public ByteSink {
public:
  enum class Mode {
    Replace,   // create or truncate
    CreateNew, // fail with EEXIST when the name exists (a link there is not followed); the
               // file is also open for reading, through Duplicate
  };
  // The file is locked exclusively (see FileLock) before anything is written, a file to replace
  // before it is truncated; the lock goes with the last descriptor (see Duplicate).
  OutputFile(const std::string& path, Mode mode);
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile() override;

  std::uint64_t Tell() const override { return end_; }
  void Append(std::initializer_list<Bytes> pieces) override;
  void PatchAt(std::uint64_t pos, Bytes bytes) override;
  // Appends `size` bytes of the file open as `sourceFd` from `sourcePos`, copied inside the
  // kernel where it can (copy_file_range), through a buffer where not.
  void AppendFrom(int sourceFd, const std::string& sourceName, std::uint64_t sourcePos,
                  std::uint64_t size);
  // Moves the append position back to `pos`, so that the next append overwrites what a failed
  // one left there.
  void RollBack(std::uint64_t pos);
  // Cuts the file at the append position, dropping anything a failed write left beyond it.
  void TruncateToEnd();
  // From now on, appended data goes to the disk as it accumulates and, a window later, leaves
  // the page cache: a long recording then neither fills memory with its pages nor takes new ones
  // for every frame. The first part of the file, where the headers are patched, stays cached.
  // Only a hint to the system: a write that fails is still reported by the write or the close.
  void WriteBehind();
  // Closes the descriptor and reports a failed close (a delayed write error).
  void Close();
  // A second descriptor of this file, which stays open after Close: the file as written, whatever
  // becomes of its name.
  FileDescriptor Duplicate() const;
  const std::string& Path() const { return path_; }

private:
  void SendBehind();

  int fd_ = -1;
  std::string path_;
  std::uint64_t end_ = 0;
  bool writeBehind_ = false;
  std::uint64_t sent_ = 0;    // the bytes below this are on their way to the disk
  std::uint64_t dropped_ = 0; // and those below this have left the cache
};

// A growable memory buffer with the same interface, for building chunks before they go out.
class MemorySink final : public ByteSink {
public:
  std::uint64_t Tell() const override { return bytes_.size(); }
  void Append(std::initializer_list<Bytes> pieces) override;
  void PatchAt(std::uint64_t pos, Bytes bytes) override;
  const std::vector<std::uint8_t>& Data() const { return bytes_; }

private:
  std::vector<std::uint8_t> bytes_;
};

// Random-access bytes to read an AVI file from.
class ByteSource {
public:
  virtual ~ByteSource() = default;
  // The size when the source was opened.
  virtual std::uint64_t Size() const = 0;
  // Fills `first` and then `second` from consecutive bytes at `pos`; throws avifile::Error
  // (AVIERR_FILEREAD) when the bytes cannot all be read.
  virtual void ReadAt(std::uint64_t pos, MutableBytes first, MutableBytes second = {}) const = 0;
  // A name for messages.
  virtual const std::string& Name() const = 0;
  // Appends `size` bytes from `pos` to `out`.
  virtual void CopyTo(std::uint64_t pos, std::uint64_t size, OutputFile& out) const = 0;
};

class InputFile final : public ByteSource {
public:
  // With a lock other than None, the file is locked so (see FileLock) for as long as it is open.
  explicit InputFile(const std::string& path, FileLock lock = FileLock::None);
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile() override;

  std::uint64_t Size() const override { return size_; }
  void ReadAt(std::uint64_t pos, MutableBytes first, MutableBytes second = {}) const override;
  const std::string& Name() const override { return path_; }
  void CopyTo(std::uint64_t pos, std::uint64_t size, OutputFile& out) const override;

private:
  int fd_ = -1;
  std::string path_;
  std::uint64_t size_ = 0;
};

// Bytes already in memory (the fuzzer's input, for one); they must outlive the source.
class MemorySource final : public ByteSource {
public:
  explicit MemorySource(Bytes bytes, std::string name = "memory");
  std::uint64_t Size() const override { return bytes_.size(); }
  void ReadAt(std::uint64_t pos, MutableBytes first, MutableBytes second = {}) const override;
  const std::string& Name() const override { return name_; }
  void CopyTo(std::uint64_t pos, std::uint64_t size, OutputFile& out) const override;

private:
  Bytes bytes_;
  std::string name_;
};

// Renames `from` over `to`, replacing the entry at `to` (a link there is replaced, not followed);
// throws Error. With `removeFirst` the old entry goes first where that is safe: on Linux it
// spares the forced write-back that replacing a file by rename starts. Windows ignores it: a
// removal there may reach through a link (under Wine it does), and the rename replaces the entry.
void RenameFile(const std::string& from, const std::string& to, bool removeFirst = false);
// Removes the name, if it can.
void RemoveFile(const std::string& path) noexcept;

} // namespace avifile
