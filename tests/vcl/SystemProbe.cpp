/*
 * Polls the queue's descriptor for input; a timeout or a poll error gives false.
 */
#include "SystemProbe.h"

#include <poll.h>

namespace vcltest {

bool MessageSignalled(const vcl::TMessageQueue& app, int timeoutMs) {
  pollfd entry{app.MessageFd(), POLLIN, 0};
  return ::poll(&entry, 1, timeoutMs) == 1 && (entry.revents & POLLIN);
}

} // namespace vcltest
