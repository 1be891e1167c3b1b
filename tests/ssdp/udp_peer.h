#pragma once
// A plain UDP socket for tests: sends datagrams and collects what arrives within a time limit.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace ssdp_test {

// One received datagram: its payload bytes, plus the sender's dotted address and host-order port.
struct Received {
  std::string text;
  std::string host;
  std::uint16_t port;
};

class UdpPeer {
 public:
  // Bound to `host`:`port` (port 0: any); with `group`, also a member of it on `interface`.
  explicit UdpPeer(const std::string& host = "0.0.0.0", std::uint16_t port = 0, const std::string& group = "",
                   const std::string& interface = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one));
    if (!group.empty()) {
      ip_mreq membership{};
      ::inet_pton(AF_INET, group.c_str(), &membership.imr_multiaddr);
      ::inet_pton(AF_INET, interface.c_str(), &membership.imr_interface);
      if (::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof(membership)) != 0) {
        throw std::runtime_error("join");
      }
    }
    const sockaddr_in address = to_address(host, port);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
      throw std::runtime_error("bind " + host + ":" + std::to_string(port));
    }
  }
  // Copying is deleted below, so only one object ever closes this descriptor.
  ~UdpPeer() { ::close(fd_); }
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;

  // The defaults aim at the responder's port on loopback; the result of sendto is not checked.
  void send(const std::string& text, const std::string& host = "127.0.0.1", std::uint16_t port = 1900) {
    const sockaddr_in to = to_address(host, port);
    ::sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  }

  // Everything that arrives until `quiet` passes without a datagram (or `limit` in all).
  std::vector<Received> collect(std::chrono::milliseconds quiet, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::vector<Received> got;
    // The limit is checked only between receives, so a call can overrun it by up to one quiet
    // period; collect(100ms, 200ms) may take about 300 ms.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      // The quiet time is split for SO_RCVTIMEO: 1500 ms becomes 1 s and 500000 µs.
      const timeval timeout{static_cast<time_t>(quiet.count() / 1000), static_cast<suseconds_t>(quiet.count() % 1000 * 1000)};
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
      // A datagram larger than 4096 bytes is cut to that size.
      char buffer[4096];
      sockaddr_in from{};
      socklen_t size = sizeof(from);
      const ssize_t n = ::recvfrom(fd_, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &size);
      // A receive timeout (or any other error) ends the collection; what arrived so far is
      // returned.
      if (n < 0) break;
      char host[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &from.sin_addr, host, sizeof(host));
      got.push_back({std::string(buffer, static_cast<std::size_t>(n)), host, ntohs(from.sin_port)});
    }
    return got;
  }

 private:
  // Builds an IPv4 address with the port in network byte order, for both bind and sendto.
  static sockaddr_in to_address(const std::string& host, std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    return address;
  }
  // Stays -1 until the constructor's socket call succeeds.
  int fd_ = -1;
};

}  // namespace ssdp_test
