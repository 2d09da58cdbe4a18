#include "display/X11SharedMemory.h"

#include "display/X11Connection.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <utility>

namespace display {

ShmSegment::ShmSegment(xcb_connection_t* c, std::size_t size) : c_(c), size_(size) {
  int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
  if (id < 0)
    throw Error("shmget of " + std::to_string(size) + " bytes failed: " + std::strerror(errno));
  void* address = shmat(id, nullptr, 0);
  if (address == reinterpret_cast<void*>(-1)) {
    int err = errno;
    shmctl(id, IPC_RMID, nullptr);
    throw Error(std::string("shmat failed: ") + std::strerror(err));
  }
  data_ = static_cast<std::uint8_t*>(address);
#ifdef MADV_POPULATE_WRITE
  // The segment's pages made at once here, rather than one fault at a time in the server's first
  // grab into them; a system that does not know the request (before Linux 5.14) faults them in.
  madvise(data_, size, MADV_POPULATE_WRITE);
#endif
  segment_ = xcb_generate_id(c_);
  xcb_generic_error_t* error = xcb_request_check(c_, xcb_shm_attach_checked(c_, segment_, id, 0));
  // Once both sides are attached (or the server refused), the id is no longer needed: marking
  // it removed now means a crash cannot leak the segment.
  shmctl(id, IPC_RMID, nullptr);
  if (error) {
    int code = error->error_code;
    std::free(error);
    shmdt(data_);
    throw Error("MIT-SHM attach refused (X error " + std::to_string(code) + ")");
  }
}

ShmSegment::~ShmSegment() {
  xcb_shm_detach(c_, segment_);
  xcb_flush(c_);
  shmdt(data_);
}

ShmStore::ShmStore(std::shared_ptr<X11Display::Connection> connection, std::size_t size)
    : connection_(std::move(connection)) {
  auto& spare = connection_->spareSegment;
  if (spare && spare->Size() == size) {
    segment_ = std::move(spare);
    std::memset(segment_->Data(), 0, size);
  } else {
    segment_ = std::make_unique<ShmSegment>(connection_->c, size);
  }
}

ShmStore::~ShmStore() {
  connection_->spareSegment = std::move(segment_);
}

std::optional<SharedPlace> SharedTarget(const X11Display::Connection& cn, TPoint origin,
                                        const Surface& target, Size screen) {
  auto* shm = dynamic_cast<ShmStore*>(target.store);
  bool whole = origin.X >= 0 && origin.Y >= 0 &&
               std::int64_t(origin.X) + target.width <= screen.width &&
               std::int64_t(origin.Y) + target.height <= screen.height;
  if (!whole || !shm || shm->Owner() != &cn || target.stride != cn.RowBytes(target.width) ||
      target.bits < shm->Data())
    return std::nullopt;
  const std::size_t offset = std::size_t(target.bits - shm->Data());
  if (offset + target.stride * std::size_t(target.height) > shm->Size() || offset > UINT32_MAX)
    return std::nullopt;
  return SharedPlace{shm, std::uint32_t(offset)};
}

} // namespace display
