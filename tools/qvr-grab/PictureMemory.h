// PictureMemory: zero-filled memory for a converted picture of some megabytes. On Linux it is
// asked for in huge pages (transparent huge pages, which the system gives without privileges
// where it is set to "always" or "madvise"), so that the conversion that first writes it meets a
// page fault every 2 MiB rather than every 4 KiB; where the system refuses, it is ordinary pages.
#pragma once

#include <cstddef>
#include <cstdint>

class PictureMemory {
public:
  // Throws std::bad_alloc when there is no memory for `size` bytes.
  explicit PictureMemory(std::size_t size);
  ~PictureMemory();
  PictureMemory(const PictureMemory&) = delete;
  PictureMemory& operator=(const PictureMemory&) = delete;

  std::uint8_t* Data() const { return data_; }

private:
  std::uint8_t* data_ = nullptr;
  std::size_t mapped_ = 0; // the length of the mapping at data_; 0 when allocated on the heap
};
