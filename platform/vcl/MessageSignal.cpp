/*
 * Keeps the signal in the counter of a nonblocking eventfd. Raise makes the descriptor readable
 * and Lower reads the counter back to zero. Wait only polls, so the signal stays up until Lower.
 */
#include "vcl/MessageSignal.h"

#include "vcl/SysUtils.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <unistd.h>

namespace vcl {

struct MessageSignal::Impl {
  int fd = -1;
};

MessageSignal::MessageSignal(std::function<void()>, bool) : impl_(std::make_unique<Impl>()) {
  impl_->fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl_->fd < 0) {
    throw EOutOfResources(std::string("Cannot create the message queue's eventfd: ") +
                          std::strerror(errno));
  }
}

MessageSignal::~MessageSignal() {
  ::close(impl_->fd);
}

void MessageSignal::Raise() {
  // The counter only ever holds 0 or 1, so this write cannot overflow it.
  const std::uint64_t one = 1;
  while (::write(impl_->fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

// With the counter already at zero the read fails with EAGAIN instead of blocking, which ends the
// loop.
void MessageSignal::Lower() {
  std::uint64_t count = 0;
  while (::read(impl_->fd, &count, sizeof count) < 0 && errno == EINTR) {
  }
}

// A negative timeout makes poll wait without limit.
void MessageSignal::Wait(int timeoutMs) {
  pollfd entry{impl_->fd, POLLIN, 0};
  ::poll(&entry, 1, timeoutMs);
}

int MessageSignal::Fd() const {
  return impl_->fd;
}

} // namespace vcl
