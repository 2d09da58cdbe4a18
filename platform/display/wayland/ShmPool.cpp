/*
 * Turns wl_shm format codes into the program's frame formats and back through a single table, and
 * owns the memory that frames are written to. A ShmMemory builds up in order: anonymous file,
 * size, mapping, pool. Wayland buffers are then made over that pool on request and kept by layout,
 * so a repeated grab of the same shape makes no new one.
 */
#include "display/wayland/ShmPool.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

namespace display::wayland {

std::string SystemError(const std::string& what, int err) {
  return what + ": " + std::strerror(err);
}

namespace {

// The wl_shm formats whose frames we read.
struct ShmFormat {
  std::uint32_t code;
  FrameFormat format;
};
const ShmFormat kShmFormats[] = {
    {WL_SHM_FORMAT_XRGB8888, FrameFormat::Xrgb8888},
    {WL_SHM_FORMAT_ARGB8888, FrameFormat::Argb8888},
    {WL_SHM_FORMAT_XBGR8888, FrameFormat::Xbgr8888},
    {WL_SHM_FORMAT_ABGR8888, FrameFormat::Abgr8888},
    {WL_SHM_FORMAT_XRGB2101010, FrameFormat::Xrgb2101010},
    {WL_SHM_FORMAT_ARGB2101010, FrameFormat::Argb2101010},
    {WL_SHM_FORMAT_XBGR2101010, FrameFormat::Xbgr2101010},
    {WL_SHM_FORMAT_ABGR2101010, FrameFormat::Abgr2101010},
};

} // namespace

std::optional<FrameFormat> FormatOfShm(std::uint32_t code) {
  for (const auto& f : kShmFormats)
    if (f.code == code)
      return f.format;
  return std::nullopt;
}

std::uint32_t ShmFormatOf(FrameFormat format) {
  return std::find_if(std::begin(kShmFormats), std::end(kShmFormats),
                      [&](const ShmFormat& f) { return f.format == format; })
      ->code;
}

std::string ShmFormatName(std::uint32_t code) {
  if (code == WL_SHM_FORMAT_ARGB8888)
    return "ARGB8888";
  if (code == WL_SHM_FORMAT_XRGB8888)
    return "XRGB8888";
  // The other codes hold their letters lowest byte first: XBGR8888 is 0x34324258, whose bytes 58
  // 42 32 34 read 'XB24'. The two handled above are the small numbers 0 and 1, which hold no
  // letters.
  std::string name;
  for (int k = 0; k < 4; ++k)
    name += char(code >> (8 * k) & 0xFF);
  return "'" + name + "'";
}

Fd::~Fd() {
  if (fd_ >= 0)
    close(fd_);
}

// A size of 0 becomes 1, because an empty file can't be mapped.
ShmMemory::ShmMemory(wl_shm* shm, std::size_t size)
    : size_(std::max<std::size_t>(size, 1)), fd_(memfd_create("qvr-frame", MFD_CLOEXEC)) {
  // The protocol carries pool sizes as signed 32-bit integers, so a larger size would be cut by
  // the cast below.
  if (size_ > std::size_t(std::numeric_limits<std::int32_t>::max()))
    throw Error("a Wayland shared-memory pool of " + std::to_string(size) + " bytes is too large");
  if (fd_.Get() < 0)
    throw Error(SystemError("memfd_create for a Wayland frame buffer failed", errno));
  if (ftruncate(fd_.Get(), off_t(size_)) != 0)
    throw Error(SystemError(
        "cannot size a Wayland frame buffer of " + std::to_string(size_) + " bytes", errno));
  void* data = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_.Get(), 0);
  if (data == MAP_FAILED)
    throw Error(SystemError("mmap of a Wayland frame buffer failed", errno));
  data_ = static_cast<std::uint8_t*>(data);
  pool_ = wl_shm_create_pool(shm, fd_.Get(), std::int32_t(size_));
}

ShmMemory::~ShmMemory() {
  for (auto& b : buffers_)
    wl_buffer_destroy(b.buffer);
  if (pool_)
    wl_shm_pool_destroy(pool_);
  munmap(data_, size_);
}

wl_buffer* ShmMemory::Buffer(const FrameLayout& layout) {
  for (auto& b : buffers_)
    if (b.layout == layout)
      return b.buffer;
  // A bitmap is grabbed in the same few layouts again and again; more than a few means the
  // caller moves on, and the oldest can go.
  if (buffers_.size() == 4) {
    // With layouts A, B, C and D kept, asking for E destroys A's buffer. Callers borrow the
    // pointer and must not use it after that.
    wl_buffer_destroy(buffers_.front().buffer);
    buffers_.erase(buffers_.begin());
  }
  buffers_.push_back({layout, wl_shm_pool_create_buffer(pool_, std::int32_t(layout.offset),
                                                        layout.width, layout.height, layout.stride,
                                                        ShmFormatOf(layout.format))});
  return buffers_.back().buffer;
}

} // namespace display::wayland
