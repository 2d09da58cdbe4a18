#include "PictureMemory.h"

#include <algorithm>
#include <cstdlib>
#include <new>

#ifndef _WIN32
#include <sys/mman.h>
#endif

namespace {

#ifndef _WIN32
// The size of a huge page on x86-64 and of most other systems' smallest one; a mapping is given
// huge pages only where its pages are aligned to them.
constexpr std::size_t kHugePage = std::size_t(2) << 20;
#endif

} // namespace

PictureMemory::PictureMemory(std::size_t size) {
#ifndef _WIN32
  if (size >= kHugePage) {
    // A mapping a huge page longer than asked for holds an aligned run of whole huge pages; the
    // parts before and after it go back at once.
    const std::size_t length = (size + kHugePage - 1) / kHugePage * kHugePage;
    void* mapping = mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED)
      throw std::bad_alloc();
    auto* start = static_cast<std::uint8_t*>(mapping);
    auto* aligned = reinterpret_cast<std::uint8_t*>(
        (reinterpret_cast<std::uintptr_t>(start) + kHugePage - 1) / kHugePage * kHugePage);
    if (aligned != start)
      munmap(start, std::size_t(aligned - start));
    munmap(aligned + length, kHugePage - std::size_t(aligned - start));
#ifdef MADV_HUGEPAGE
    madvise(aligned, length, MADV_HUGEPAGE); // a refusal leaves ordinary pages
#endif
    data_ = aligned;
    mapped_ = length;
    return;
  }
#endif
  data_ = static_cast<std::uint8_t*>(std::calloc(std::max<std::size_t>(size, 1), 1));
  if (!data_)
    throw std::bad_alloc();
}

PictureMemory::~PictureMemory() {
#ifndef _WIN32
  if (mapped_ > 0) {
    munmap(data_, mapped_);
    return;
  }
#endif
  std::free(data_);
}
