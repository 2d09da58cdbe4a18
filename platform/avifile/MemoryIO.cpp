// The byte sink and source over memory, the same on every system.
#include "avifile/AVIFile.h"
#include "avifile/Error.h"
#include "avifile/FileIO.h"

#include <algorithm>

namespace avifile {

void MemorySink::Append(std::initializer_list<Bytes> pieces) {
  for (Bytes piece : pieces)
    bytes_.insert(bytes_.end(), piece.begin(), piece.end());
}

// Replaces bytes in place and never grows the buffer: with 10 bytes held, 4 at position 6 pass and
// 4 at 7 throw.
void MemorySink::PatchAt(std::uint64_t pos, Bytes bytes) {
  if (pos > bytes_.size() || bytes.size() > bytes_.size() - pos)
    throw Error(AVIERR_INTERNAL, "patch beyond the end of a memory buffer");
  std::copy(bytes.begin(), bytes.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(pos));
}

MemorySource::MemorySource(Bytes bytes, std::string name) : bytes_(bytes), name_(std::move(name)) {}

// Fills `first` and then `second` from one unbroken range. The range is checked as a whole before
// anything is copied, so a failing call leaves both untouched.
void MemorySource::ReadAt(std::uint64_t pos, MutableBytes first, MutableBytes second) const {
  std::uint64_t total = first.size() + second.size();
  if (pos > bytes_.size() || total > bytes_.size() - pos)
    throw Error(AVIERR_FILEREAD, "read past the end of " + name_);
  auto at = bytes_.begin() + static_cast<std::ptrdiff_t>(pos);
  std::copy_n(at, first.size(), first.begin());
  std::copy_n(at + static_cast<std::ptrdiff_t>(first.size()), second.size(), second.begin());
}

void MemorySource::CopyTo(std::uint64_t pos, std::uint64_t size, OutputFile& out) const {
  // The check must come before the subspan, which does no checking of its own. It also ensures
  // that both values fit size_t, as neither exceeds the buffer's size.
  if (pos > bytes_.size() || size > bytes_.size() - pos)
    throw Error(AVIERR_FILEREAD, "read past the end of " + name_);
  out.Append({bytes_.subspan(static_cast<std::size_t>(pos), static_cast<std::size_t>(size))});
}

} // namespace avifile
