// Windows file services for the file library and the kernel unit, in plain types, so that their
// callers need not include the system's <windows.h> beside our own Windows.h. Names are UTF-8;
// files are C runtime descriptors over handles opened with every sharing mode, so that a file
// can be renamed or removed while it is open, as on POSIX systems. Every function returns 0 or
// the errno value nearest to the system's error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace winsys {

// A file open for writing, made when it did not exist and kept as it was when it did (the caller
// truncates it once it holds its lock); with `createNew`, one that did not exist (EEXIST when the
// name does, whatever it names: a symbolic link or junction there is not followed), open for
// reading too.
int CreateForWrite(const std::string& path, bool createNew, int& fd);
// An existing regular file open for reading, and its size; EISDIR for a directory.
int OpenForRead(const std::string& path, int& fd, std::uint64_t& size);
// Writes all of `size` bytes at `pos`, leaving the file pointer out of it.
int WriteAt(int fd, const void* data, std::size_t size, std::uint64_t pos);
// Reads up to `size` bytes at `pos`; `got` is short only at the end of the file.
int ReadAt(int fd, void* data, std::size_t size, std::uint64_t pos, std::size_t& got);
int Truncate(int fd, std::uint64_t size);
// Whether `fd` is a file on a disk, which has contents and takes locks (not a device: Wine's
// /dev/full, NUL, a console).
bool IsDiskFile(int fd);
// Locks the file open as `fd`, shared or alone, without waiting: EWOULDBLOCK when another handle
// holds the lock. The lock is a byte far beyond any data, so that it stops no read or write;
// it goes with the handle.
int Lock(int fd, bool exclusive);
int Close(int fd);
int Duplicate(int fd, int& copy);
// Renames `from` over `to` and makes the rename durable; the entry at `to`, whatever it is (a
// link included), is replaced, never followed.
int Rename(const std::string& from, const std::string& to);
int Remove(const std::string& path);
// Copies the file open as `fd`, from its start, into a new file beside `newFile`, makes it
// durable and renames it over `newFile`; on failure `newFile` is left as it was.
int CopyOver(int fd, const std::string& newFile);

} // namespace winsys
