/*
 * Connects to a Unix-domain stream socket and refuses the connection unless the process on the
 * other end runs under the caller's uid. It then offers blocking writes limited to 5 seconds and
 * reads that a second descriptor can interrupt. The object owns one descriptor for its lifetime
 * and closes it in the destructor. The constructor closes it itself when any step after socket()
 * throws.
 */
#include "tolvex_renderer/mpv/ipc_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace mpv {
namespace {

std::system_error os_error(const std::string& what) { return std::system_error(errno, std::generic_category(), what); }

// On Linux the peer's credentials come from SO_PEERCRED; elsewhere they come from getpeereid. Both
// give the uid of the process at the other end of the connection.
uid_t peer_uid(int fd) {
#if defined(__linux__)
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) throw os_error("SO_PEERCRED");
  return cred.uid;
#else
  uid_t uid = 0;
  gid_t gid = 0;
  if (::getpeereid(fd, &uid, &gid) != 0) throw os_error("getpeereid");
  return uid;
#endif
}

}  // namespace

IpcSocket::IpcSocket(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // ">=" leaves room for the terminating NUL that the memcpy of size + 1 bytes copies.
  if (path.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw os_error("socket");
  try {
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw os_error("connect " + path);
    // In a shared directory another user could have taken the name first.
    if (peer_uid(fd_) != ::getuid()) throw std::runtime_error(path + " belongs to another user");
    // With SO_SNDTIMEO a send that stalls for 5 seconds fails instead of blocking, and write_all
    // turns that failure into an exception.
    timeval limit{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  } catch (...) {
    ::close(fd_);
    throw;
  }
}

IpcSocket::~IpcSocket() { ::close(fd_); }

void IpcSocket::write_all(std::string_view line) {
  while (!line.empty()) {
    // MSG_NOSIGNAL turns writing to a closed peer into an EPIPE error instead of a SIGPIPE.
    // Partial sends are resumed from where they stopped.
    const ssize_t n = ::send(fd_, line.data(), line.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw os_error("send");
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
}

long IpcSocket::read_some(char* buffer, std::size_t size, int wake_fd) {
  pollfd p[2] = {{fd_, POLLIN, 0}, {wake_fd, POLLIN, 0}};
  // Waits with no time limit. Socket data wins when both descriptors are ready. A poll cut short
  // by EINTR, or a wake with nothing on the socket, returns -1.
  const int ready = ::poll(p, 2, -1);
  if (ready < 0 && errno != EINTR) throw os_error("poll");
  // POLLHUP or POLLERR also make revents non-zero, so a closed or failed socket reaches recv,
  // which returns 0 or throws.
  if (ready <= 0 || p[0].revents == 0) return -1;
  ssize_t n;
  do {
    n = ::recv(fd_, buffer, size, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) throw os_error("recv");
  return n;
}

}  // namespace mpv
