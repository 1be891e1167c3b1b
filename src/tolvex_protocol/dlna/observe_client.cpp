/*
 * Sends GENA NOTIFY requests over non-blocking IPv4 TCP and keeps the state of one subscription.
 * One deadline covers the connect, the write and the wait for an answer. ObserveClient fixes its
 * SID and callback host and path when it is built, and update resets the start time and timeout
 * that is_timeout compares against wall-clock seconds. send_event_callback builds the request from
 * these fields and the current seq under send_lock_, hands it to send_notify, and advances seq
 * only when send_notify returns, so a delivery that throws leaves the same SEQ for the next
 * attempt.
 */
#include "tolvex_protocol/dlna/observe_client.h"

#include "tolvex_protocol/dlna/event_codec.h"
#include "utils/setting.h"
#include "utils/text.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace protocol {
namespace {

// Wall-clock seconds since the epoch; both startTime and is_timeout use it, so a clock step moves
// the expiry.
long long now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Owns one non-blocking, close-on-exec IPv4 stream socket and closes it on every way out of
// send_notify, throws included.
class Socket {
 public:
  Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {
    if (fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  }
  ~Socket() { ::close(fd_); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Waits until `fd` is ready for `events` or the deadline passes.
void wait_for(int fd, short events, std::chrono::steady_clock::time_point deadline, const char* what) {
  // The remaining time is recomputed on each pass and rounded up, so an EINTR retry never
  // stretches the deadline, and 0.4 ms left becomes a 1 ms poll instead of a 0 ms poll that would
  // return at once.
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error(std::string(what) + ": timed out");
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    // Any ready state, error or hang-up included, counts as ready; callers learn the outcome from
    // SO_ERROR or from the next send.
    if (n > 0) return;
    if (n < 0 && errno != EINTR) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
  }
}

}  // namespace

void send_notify(const std::string& host, const std::string& request, std::chrono::milliseconds limit) {
  const auto endpoint = parse_callback_host(host);
  if (!endpoint) throw std::runtime_error("callback host \"" + host + "\" is not a numeric IPv4 address");
  // The connect, the write and the wait for an answer all share this one deadline, so the default
  // is 5 s in total, not 5 s per step.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  Socket socket;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(endpoint->address);
  address.sin_port = htons(static_cast<uint16_t>(endpoint->port));
  // A non-blocking connect normally fails with EINPROGRESS; writability then marks completion, and
  // SO_ERROR tells success from failure such as ECONNREFUSED.
  if (::connect(socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    if (errno != EINPROGRESS) throw std::runtime_error("connect to " + host + ": " + std::strerror(errno));
    wait_for(socket.fd(), POLLOUT, deadline, ("connect to " + host).c_str());
    int error = 0;
    socklen_t length = sizeof(error);
    ::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) throw std::runtime_error("connect to " + host + ": " + std::strerror(error));
  }
  size_t sent = 0;
  while (sent < request.size()) {
    // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE;
    // partial writes advance `sent` and loop.
    const ssize_t n = ::send(socket.fd(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      wait_for(socket.fd(), POLLOUT, deadline, ("write to " + host).c_str());
    } else {
      throw std::runtime_error("write to " + host + ": " + std::strerror(errno));
    }
  }
  // The delivery is done; still give the subscriber until the deadline to start its answer
  // before closing: libsoup-based control points such as GUPnP drop a request whose
  // connection closes before they have answered it. What it answers is not looked at.
  char answer[512];
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{socket.fd(), POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    // A timeout or a poll failure ends the wait quietly, because the request is already fully
    // written.
    if (n <= 0) break;
    const ssize_t got = ::recv(socket.fd(), answer, sizeof(answer), 0);
    // Bytes, end of stream (0) or a real error all end the wait; only a would-block or interrupted
    // read loops.
    if (got >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
  }
}

ObserveClient::ObserveClient(std::string service, std::string url, long long timeout)
    : url(url),
      service(std::move(service)),
      startTime(now_seconds()),
      sid("uuid:" + utils::random_uuid()),
      timeout(timeout),
      host(split_callback(url).host),
      path(split_callback(url).path) {}

// Expired only once strictly more than `timeout` seconds have passed: with a start at 1000 and
// 1800, the subscription is still valid at 2800 and expired at 2801.
bool ObserveClient::is_timeout() const { return now_seconds() - startTime.load() > timeout.load(); }

void ObserveClient::update(long long new_timeout) {
  startTime = now_seconds();
  timeout = new_timeout;
}

void ObserveClient::send_event_callback(const std::string& data) {
  // The lock is held across the whole network send, so deliveries to one subscriber are serialised
  // and never share or reorder SEQ values; a slow subscriber holds the next sender for up to the
  // limit.
  std::lock_guard lock(send_lock_);
  // Checked under the lock, so a remove() that comes first stops the send, while a NOTIFY already
  // past this check still completes.
  if (removed_) return;
  NotifyHeaders headers{host, path, Setting::get_server_info(), sid, seq, timeout.load()};
  send_notify(host, build_notify_request(headers, data));
  ++seq;
}

}  // namespace protocol
