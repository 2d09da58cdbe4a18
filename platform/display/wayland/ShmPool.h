// Shared memory for frames: zero-filled anonymous files mapped into the process and shared with
// the compositor through wl_shm pools, and the wl_shm formats of the frames we read.
#pragma once

#include "display/FramePixels.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct wl_buffer;
struct wl_shm;
struct wl_shm_pool;

namespace display::wayland {

// `what` with the system's words for the error number.
std::string SystemError(const std::string& what, int err);

// The frame format of a wl_shm format we read (the 8888 and 2101010 ones), or nothing.
std::optional<FrameFormat> FormatOfShm(std::uint32_t code);
// The wl_shm format of a frame format.
std::uint32_t ShmFormatOf(FrameFormat format);
// A wl_shm format as people write it: the two oldest by name, the rest as their four letters.
std::string ShmFormatName(std::uint32_t code);

// An open file descriptor.
class Fd {
public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd();
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int Get() const { return fd_; }

private:
  int fd_;
};

// Zero-filled memory in an anonymous file, mapped into the process and shared with the
// compositor through a wl_shm pool. Buffers over it are made once for each layout and kept.
class ShmMemory {
public:
  ShmMemory(wl_shm* shm, std::size_t size);
  ~ShmMemory();
  ShmMemory(const ShmMemory&) = delete;
  ShmMemory& operator=(const ShmMemory&) = delete;

  std::uint8_t* Data() const { return data_; }
  std::size_t Size() const { return size_; }

  // A buffer of this layout over the memory, which must hold it.
  wl_buffer* Buffer(const FrameLayout& layout);

private:
  std::size_t size_;
  Fd fd_;
  std::uint8_t* data_ = nullptr;
  wl_shm_pool* pool_ = nullptr;
  struct Made {
    FrameLayout layout;
    wl_buffer* buffer;
  };
  std::vector<Made> buffers_;
};

} // namespace display::wayland
