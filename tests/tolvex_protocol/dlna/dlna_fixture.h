/*
 * Provides the loopback fixtures the DLNA tests share. listening_socket binds a loopback port
 * chosen by the kernel. NotifySink runs a polling thread that accepts one connection at a time,
 * reads one HTTP request up to its Content-Length and parses it into a Notification; waiters block
 * on a condition variable until enough have arrived. StalledCallback fills a zero-backlog listener
 * so later connections hang. closed_port returns a port freed just before use. AskRecorder
 * collects the app_ask_access questions, and envelope wraps action arguments in a SOAP request.
 */
#pragma once
// Shared pieces of the DLNA protocol tests: a private configuration directory, a loopback
// NOTIFY receiver, a callback that never answers and SOAP envelopes.

#include "support/on_bus.h"
#include "support/temp_dir.h"
#include "utils/setting.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tests {

using ConfigDir = test_support::ConfigHome;
using test_support::OnBus;

// One parsed request; header names keep the case they were sent in, so lookups such as "SID" and
// "SEQ" must match that case.
struct Notification {
  std::string request_line;
  std::map<std::string, std::string> headers;
  std::string body;
};

// Binding with port 0 lets the kernel pick a free port, which getsockname then reads back into
// port; the caller owns the returned descriptor.
inline int listening_socket(int backlog, int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  ::listen(fd, backlog);
  socklen_t length = sizeof(address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

// A callback on loopback that records every NOTIFY it receives.
class NotifySink {
 public:
  // Members initialise in declaration order: port_ gets 0, then listening_socket writes the real
  // port into it, and thread_ is started last, once fd_ is set.
  NotifySink() : fd_(listening_socket(16, port_)), thread_([this] { run(); }) {}
  // run sees stop_ within a 50 ms poll, or within 2 s while reading a request; fd_ is closed only
  // after the thread has ended.
  ~NotifySink() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  int port() const { return port_; }
  std::string url(const std::string& path = "/notify") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  // Waits until at least `count` notifications arrived or `limit` passed; returns them all.
  std::vector<Notification> wait_for(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    // On timeout it returns whatever arrived, possibly fewer than count, so callers assert on the
    // size.
    arrived_.wait_for(lock, limit, [&] { return received_.size() >= count; });
    return received_;
  }
  std::vector<Notification> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::string data;
      char buffer[4096];
      // need stays npos until the blank line ending the headers is seen. It then becomes header
      // length + 4 + Content-Length, e.g. headers ending at offset 100 with Content-Length 20 give
      // 124. Reading also stops after 2 s of silence or at end of stream.
      size_t need = std::string::npos;
      while (need == std::string::npos || data.size() < need) {
        pollfd c{client, POLLIN, 0};
        if (::poll(&c, 1, 2000) <= 0) break;
        const ssize_t n = ::read(client, buffer, sizeof(buffer));
        if (n <= 0) break;
        data.append(buffer, static_cast<size_t>(n));
        const auto end = data.find("\r\n\r\n");
        if (need == std::string::npos && end != std::string::npos) {
          const auto at = data.find("Content-Length: ");
          // 16 is the length of "Content-Length: "; only this exact spelling is recognised,
          // otherwise the body length is taken as 0.
          need = end + 4 + (at == std::string::npos ? 0 : std::stoul(data.substr(at + 16)));
        }
      }
      ::close(client);
      record(data);
    }
  }

  // Data without a header terminator is dropped. Each header line is split at the first ": ", and
  // the body is everything after the blank line.
  void record(const std::string& data) {
    Notification n;
    const auto end = data.find("\r\n\r\n");
    if (end == std::string::npos) return;
    size_t line_end = data.find("\r\n");
    n.request_line = data.substr(0, line_end);
    size_t at = line_end + 2;
    while (at < end) {
      const auto next = data.find("\r\n", at);
      const auto line = data.substr(at, next - at);
      const auto colon = line.find(": ");
      n.headers[line.substr(0, colon)] = line.substr(colon + 2);
      at = next + 2;
    }
    n.body = data.substr(end + 4);
    {
      std::lock_guard lock(mutex_);
      received_.push_back(std::move(n));
    }
    // Notifies after the lock is released, so woken waiters can take it at once.
    arrived_.notify_all();
  }

  int port_ = 0;
  int fd_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Notification> received_;
  std::thread thread_;
};

// A callback whose accept queue is full and never drained: connecting to it hangs.
class StalledCallback {
 public:
  // With a backlog of 0 and no accept, two non-blocking connects fill the queue without blocking
  // this constructor; the sleep lets them settle before a test connects.
  StalledCallback() : fd_(listening_socket(0, port_)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port_));
    for (int i = 0; i < 2; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
      fillers_.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ~StalledCallback() {
    for (int fd : fillers_) ::close(fd);
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/stalled"; }
  int port() const { return port_; }

 private:
  int port_ = 0;
  int fd_;
  std::vector<int> fillers_;
};

// A port on loopback that nobody listens on.
inline int closed_port() {
  int port = 0;
  int fd = listening_socket(1, port);
  ::close(fd);
  return port;
}

// Records the questions published on app_ask_access while it lives, as the tray would receive
// them; `listening` false leaves the channel without a subscriber (a headless receiver).
class AskRecorder {
 public:
  using Question = std::pair<std::string, std::function<void(std::string)>>;
  // The subscription is keyed by this and "ask", which the destructor uses to unsubscribe. Each
  // message must carry a string and a std::function<void(std::string)> as its first two arguments,
  // or any_cast throws.
  explicit AskRecorder(bool listening) : listening_(listening) {
    if (!listening_) return;
    bus::global().subscribe("app_ask_access", this, "ask", [this](const bus::Args& args, const bus::Kwargs&) -> std::any {
      std::lock_guard lock(mutex_);
      questions_.emplace_back(std::any_cast<std::string>(args.at(0)),
                              std::any_cast<std::function<void(std::string)>>(args.at(1)));
      return {};
    });
  }
  ~AskRecorder() {
    if (listening_) bus::global().unsubscribe("app_ask_access", this, "ask");
  }
  AskRecorder(const AskRecorder&) = delete;
  AskRecorder& operator=(const AskRecorder&) = delete;

  std::vector<Question> questions() {
    std::lock_guard lock(mutex_);
    return questions_;
  }

 private:
  bool listening_;
  std::mutex mutex_;
  std::vector<Question> questions_;
};

// service becomes part of the service URN; args go in verbatim, so they must already be valid XML.
inline std::string envelope(const std::string& service, const std::string& action, const std::string& args) {
  return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
         action + " xmlns:u=\"urn:schemas-upnp-org:service:" + service + ":1\">" + args + "</u:" + action +
         "></s:Body></s:Envelope>";
}

}  // namespace tests
