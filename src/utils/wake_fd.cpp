/*
 * Wraps a nonblocking eventfd counter. wake adds one, so a full counter fails instead of blocking,
 * and clear reads the counter back to zero.
 */
#include "utils/wake_fd.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace utils {

WakeFd::WakeFd() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

WakeFd::~WakeFd() { ::close(fd_); }

void WakeFd::wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(fd_, &one, sizeof(one));
}

void WakeFd::clear() {
  std::uint64_t count = 0;
  // On a counter that was never woken, the read fails at once, with nothing to clear.
  [[maybe_unused]] auto n = ::read(fd_, &count, sizeof(count));
}

}  // namespace utils
