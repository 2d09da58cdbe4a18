/*
 * Wraps Windows file calls for callers that work with C runtime descriptors and errno values:
 * apart from the disk-file test, the exported functions return 0 or an error number. The two open
 * functions create a handle and pass it to Adopt, and the descriptor that results is what the
 * others turn back into a handle. Reads and writes carry their own position, so callers never seek
 * first. CopyOver is built from the rest: it fills a temporary file through ReadAt and WriteAt,
 * then puts it in place with Rename.
 */
#include "win32/SystemFiles.h"

#include "win32/Win32Text.h"

#include <algorithm>
#include <fcntl.h>
#include <io.h>
#include <random>
#include <vector>

namespace winsys {

namespace {

// Sharing for deletion is what lets Rename move or replace a file that is still open through these
// handles.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// ReadFile and WriteFile count in a DWORD: a request of exactly 4 GiB would be cut to 0. Larger
// transfers go in pieces of at most 1 GiB.
constexpr std::size_t kMaxTransfer = std::size_t{1} << 30;
constexpr std::size_t kCopyBuffer = std::size_t{1} << 20;
// FileRenameInfoEx, which these headers declare only for a later _WIN32_WINNT.
constexpr auto kRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

// Call it straight after the failure, since any later system call may overwrite the last error.
int LastErrno() {
  return win32::ErrnoOf(GetLastError());
}

// The descriptor still owns this handle, so it must not be closed here.
HANDLE HandleOf(int fd) {
  return reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
}

// Splits the position into two halves: 0x100000005 becomes Offset 5 and OffsetHigh 1.
OVERLAPPED At(std::uint64_t pos) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(pos);
  at.OffsetHigh = static_cast<DWORD>(pos >> 32);
  return at;
}

// Gives the handle to a C runtime descriptor, or closes it.
int Adopt(HANDLE handle, int flags, int& fd) {
  // From here the descriptor owns the handle, and closing it closes both. Binary mode keeps the
  // runtime from translating line ends.
  fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), flags | _O_BINARY | _O_NOINHERIT);
  if (fd >= 0)
    return 0;
  CloseHandle(handle);
  return EMFILE;
}

// Renames with FILE_RENAME_FLAG_POSIX_SEMANTICS (Windows 10 1607 and later): the name is
// replaced even while the file it names is open.
bool RenameOverOpenFile(const std::wstring& from, const std::wstring& to) {
  wchar_t full[MAX_PATH];
  const DWORD length = GetFullPathNameW(to.c_str(), MAX_PATH, full, nullptr);
  // A path that does not fit returns the size it needs, which is at least MAX_PATH; Rename then
  // falls back to moving the target aside.
  if (length == 0 || length >= MAX_PATH)
    return false;
  // Renaming by handle needs DELETE access. The reparse flag makes a link itself the thing
  // renamed, not what it points to.
  HANDLE handle = CreateFileW(from.c_str(), DELETE | SYNCHRONIZE, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE)
    return false;
  // The structure already holds one character of the name, which leaves room for a terminator, and
  // the vector is zero-filled. FileNameLength counts bytes without it: 10 characters give 20.
  std::vector<std::uint8_t> buffer(sizeof(FILE_RENAME_INFO) + length * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
  info->RootDirectory = nullptr;
  info->FileNameLength = length * sizeof(wchar_t);
  std::copy_n(full, length, info->FileName);
  const bool renamed = SetFileInformationByHandle(handle, kRenameInfoEx, info,
                                                  static_cast<DWORD>(buffer.size())) != 0;
  if (renamed)
    FlushFileBuffers(handle);
  CloseHandle(handle);
  return renamed;
}

} // namespace

// Without `createNew` an existing file is opened with its contents kept, not truncated; with it,
// an existing file is an error.
int CreateForWrite(const std::string& path, bool createNew, int& fd) {
  const DWORD access = createNew ? GENERIC_READ | GENERIC_WRITE : GENERIC_WRITE;
  HANDLE handle = CreateFileW(win32::Widen(path).c_str(), access, kShareAll, nullptr,
                              createNew ? CREATE_NEW : OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE)
    return LastErrno();
  return Adopt(handle, createNew ? _O_RDWR : _O_WRONLY, fd);
}

int OpenForRead(const std::string& path, int& fd, std::uint64_t& size) {
  const std::wstring name = win32::Widen(path);
  const DWORD attributes = GetFileAttributesW(name.c_str());
  // The invalid value has all bits set, the directory bit included, so it is ruled out first;
  // CreateFileW then reports the real error.
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
    return EISDIR;
  HANDLE handle =
      CreateFileW(name.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE)
    return LastErrno();
  LARGE_INTEGER length{};
  if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileSizeEx(handle, &length)) {
    CloseHandle(handle);
    return EINVAL;
  }
  size = static_cast<std::uint64_t>(length.QuadPart);
  return Adopt(handle, _O_RDONLY, fd);
}

int WriteAt(int fd, const void* data, std::size_t size, std::uint64_t pos) {
  HANDLE handle = HandleOf(fd);
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    DWORD put = 0;
    OVERLAPPED at = At(pos);
    if (!WriteFile(handle, bytes, static_cast<DWORD>(std::min(size, kMaxTransfer)), &put, &at))
      return LastErrno();
    // Without progress the loop would never end.
    if (put == 0)
      return EIO;
    bytes += put;
    size -= put;
    pos += put;
  }
  return 0;
}

// Reaching the end of the file is success with a short `got`: asking for 16 bytes of a 10-byte
// file returns 0 with `got` 10.
int ReadAt(int fd, void* data, std::size_t size, std::uint64_t pos, std::size_t& got) {
  HANDLE handle = HandleOf(fd);
  auto* bytes = static_cast<char*>(data);
  got = 0;
  while (got < size) {
    DWORD n = 0;
    OVERLAPPED at = At(pos + got);
    if (!ReadFile(handle, bytes + got, static_cast<DWORD>(std::min(size - got, kMaxTransfer)), &n,
                  &at))
      return GetLastError() == ERROR_HANDLE_EOF ? 0 : LastErrno();
    if (n == 0)
      return 0;
    got += n;
  }
  return 0;
}

// Also extends a shorter file to `size`.
int Truncate(int fd, std::uint64_t size) {
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  return SetFileInformationByHandle(HandleOf(fd), FileEndOfFileInfo, &end, sizeof end)
             ? 0
             : LastErrno();
}

bool IsDiskFile(int fd) {
  return GetFileType(HandleOf(fd)) == FILE_TYPE_DISK;
}

int Lock(int fd, bool exclusive) {
  // The last bytes that a lock can name, which no file of ours reaches.
  OVERLAPPED at = At(std::uint64_t{0x7FFFFFFFFFFFFFFE});
  // Never waits: a lock held elsewhere comes back as EWOULDBLOCK. Windows enforces locks against
  // reads and writes of the locked range, hence a byte far from the data.
  const DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
  if (LockFileEx(HandleOf(fd), flags, 0, 1, 0, &at))
    return 0;
  const DWORD error = GetLastError();
  return error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING ? EWOULDBLOCK
                                                                    : win32::ErrnoOf(error);
}

int Close(int fd) {
  return ::_close(fd) == 0 ? 0 : EIO;
}

int Duplicate(int fd, int& copy) {
  copy = ::_dup(fd);
  return copy >= 0 ? 0 : EMFILE;
}

int Rename(const std::string& from, const std::string& to) {
  const std::wstring source = win32::Widen(from);
  const std::wstring target = win32::Widen(to);
  if (MoveFileExW(source.c_str(), target.c_str(),
                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return 0;
  const DWORD error = GetLastError();
  if (error != ERROR_ACCESS_DENIED)
    return win32::ErrnoOf(error);
  // The target is open somewhere (a reader of the file being mended, say): a rename with POSIX
  // semantics replaces it all the same, as on POSIX systems. Where the system has none (Wine),
  // the open file is moved aside and removed once the new one has its name: not atomic, but
  // the open file was shared for deletion and nothing else can hold the name meanwhile.
  if (RenameOverOpenFile(source, target))
    return 0;
  // Stays in the target's directory: "a.db" in process 42 becomes "a.db.42.old". The move does not
  // replace, so a leftover of that name makes it fail with the first error.
  const std::wstring aside = target + L"." + std::to_wstring(GetCurrentProcessId()) + L".old";
  if (!MoveFileExW(target.c_str(), aside.c_str(), MOVEFILE_WRITE_THROUGH))
    return win32::ErrnoOf(error);
  if (!MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH)) {
    // Saved before the old file is moved back, which may overwrite it.
    const DWORD failed = GetLastError();
    MoveFileExW(aside.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH);
    return win32::ErrnoOf(failed);
  }
  DeleteFileW(aside.c_str());
  return 0;
}

int Remove(const std::string& path) {
  return DeleteFileW(win32::Widen(path).c_str()) ? 0 : LastErrno();
}

// The temporary file sits beside `newFile`, so the final rename stays within one directory, and a
// failed copy leaves `newFile` untouched.
int CopyOver(int fd, const std::string& newFile) {
  if (GetFileType(HandleOf(fd)) != FILE_TYPE_DISK)
    return EINVAL;
  std::random_device seed;
  std::mt19937 random(seed());
  std::string temp;
  int out = -1;
  // Starts as EEXIST to enter the loop; only a name already taken draws another.
  int error = EEXIST;
  for (int attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
    temp = newFile + "." + std::to_string(random()) + ".tmp";
    error = CreateForWrite(temp, true, out);
  }
  if (error != 0)
    return error;
  std::vector<char> buffer(kCopyBuffer);
  std::uint64_t pos = 0;
  // `got` starts at 1 just to enter the loop. A file of 2.5 MiB takes reads of 1, 1 and 0.5 MiB,
  // then one of 0 that ends it.
  for (std::size_t got = 1; error == 0 && got > 0; pos += got) {
    error = ReadAt(fd, buffer.data(), buffer.size(), pos, got);
    if (error == 0 && got > 0)
      error = WriteAt(out, buffer.data(), got, pos);
  }
  // Flushed before the rename, so that the final name is not given to data still waiting in the
  // cache.
  if (error == 0 && !FlushFileBuffers(HandleOf(out)))
    error = LastErrno();
  // Closed even after an error, which then takes precedence over the result of closing.
  const int closed = Close(out);
  if (error == 0)
    error = closed;
  if (error == 0)
    error = Rename(temp, newFile);
  if (error != 0)
    Remove(temp);
  return error;
}

} // namespace winsys
