// Memory for the buffers of megabytes that a frame loop touches whole (pictures, the coder's
// previous frame). On Linux they take transparent huge pages where the system offers them on
// request: a 1080p picture then costs three page faults rather than fifteen hundred, which on a
// virtual machine is time a whole conversion notices. Smaller buffers, and other systems, take
// ordinary memory.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace avifile::codecs {

template <class T> struct LargeBufferAllocator {
  using value_type = T;

  LargeBufferAllocator() = default;
  template <class U> LargeBufferAllocator(const LargeBufferAllocator<U>&) {}

  T* allocate(std::size_t n) {
    if (n > kMaxBytes / sizeof(T))
      throw std::bad_array_new_length();
    const std::size_t bytes = n * sizeof(T);
#if defined(__linux__)
    if (bytes >= kHugePage) {
      const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
      if (void* p = std::aligned_alloc(kHugePage, rounded)) {
        madvise(p, rounded, MADV_HUGEPAGE); // a request: without huge pages the memory is the same
        return static_cast<T*>(p);
      }
      throw std::bad_alloc();
    }
#endif
    return static_cast<T*>(::operator new(bytes));
  }

  void deallocate(T* p, std::size_t n) {
#if defined(__linux__)
    if (n * sizeof(T) >= kHugePage) {
      std::free(p);
      return;
    }
#endif
    ::operator delete(p, n * sizeof(T));
  }

  template <class U> bool operator==(const LargeBufferAllocator<U>&) const {
    return true;
  }

private:
  static constexpr std::size_t kHugePage = std::size_t(2) << 20;
  static constexpr std::size_t kMaxBytes = std::size_t(-1) / 2;
};

template <class T> using LargeBuffer = std::vector<T, LargeBufferAllocator<T>>;

} // namespace avifile::codecs
