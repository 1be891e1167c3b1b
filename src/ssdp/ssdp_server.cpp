/*
 * Runs SSDP on one receive thread: run() opens a UDP socket on port 1900 of every address, joins
 * the multicast group for each served address and builds one Sock per address for notifications,
 * then serve() polls that socket and a wake descriptor. Datagrams go through react(), and search
 * answers wait in replies_ for a random delay before leaving from the listening socket. The
 * advertisement table and the sender list are shared with other threads under table_mutex_, and
 * the list is replaced whole. stop() wakes and joins the thread, which then sends byebyes,
 * unregisters, drops memberships and closes.
 */
#include "ssdp/ssdp_server.h"

#include "log/log.h"
#include "log/thread_name.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <utility>

namespace ssdp {
namespace {

std::shared_ptr<spdlog::logger> logger() { return logging::get("SSDPServer"); }

in_addr parse_address(const std::string& text) {
  in_addr address{};
  if (::inet_pton(AF_INET, text.c_str(), &address) != 1) {
    throw std::invalid_argument("not an IPv4 address: " + text);
  }
  return address;
}

sockaddr_in socket_address(const Endpoint& endpoint) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(endpoint.port);
  address.sin_addr = parse_address(endpoint.host);
  return address;
}

// This reads errno at once, so it must be called before anything else can change it.
std::system_error last_error(const std::string& what) { return {errno, std::generic_category(), what}; }

void set_option(int sock, int level, int name, int value, const char* what) {
  if (::setsockopt(sock, level, name, &value, sizeof(value)) != 0) throw last_error(what);
}

const Endpoint MULTICAST{SSDP_ADDR, SSDP_PORT};

}  // namespace

// The group is joined and the multicast interface is set on this socket too; a failure of either
// is logged and the socket is kept.
Sock::Sock(const std::string& ip) : ip(ip) {
  ssdp_addr = parse_address(SSDP_ADDR);
  interface = parse_address(ip);
  sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) throw last_error("cannot create a sender socket for " + ip);
  if (::setsockopt(sock, IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof(interface)) != 0) {
    logger()->error("cannot send multicast from {}: {}", ip, std::strerror(errno));
  }
  const ip_mreq membership{ssdp_addr, interface};
  if (::setsockopt(sock, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof(membership)) != 0) {
    logger()->error("cannot join {} on {}: {}", SSDP_ADDR, ip, std::strerror(errno));
  }
  // A throwing constructor never runs ~Sock, so the descriptor is closed here before the exception
  // goes on.
  try {
    set_option(sock, IPPROTO_IP, IP_MULTICAST_LOOP, 0, "cannot switch multicast loopback off");
  } catch (...) {
    ::close(sock);
    throw;
  }
}

Sock::~Sock() { close(); }

void Sock::send_it(const std::string& response, const Endpoint& destination) {
  const std::string text = fill_address(response, ip);
  const sockaddr_in to = socket_address(destination);
  if (::sendto(sock, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) < 0) {
    logger()->warn("failure sending out data: from {} to {}", ip, describe(destination));
  }
}

void Sock::close() {
  if (sock < 0) return;
  const ip_mreq membership{ssdp_addr, interface};
  ::setsockopt(sock, IPPROTO_IP, IP_DROP_MEMBERSHIP, &membership, sizeof(membership));
  ::close(sock);
  // With sock at -1, a second close, such as the destructor's after an explicit one, does nothing.
  sock = -1;
}

// The sender list starts empty, so senders() never hands out null and send_it before start sends
// nothing.
SSDPServer::SSDPServer(AddressSource addresses, std::function<void()> on_bind_failure)
    : addresses_(std::move(addresses)),
      on_bind_failure_(std::move(on_bind_failure)),
      sock_list_(std::make_shared<const std::vector<std::shared_ptr<Sock>>>()) {}

SSDPServer::~SSDPServer() { stop(false); }

void SSDPServer::register_advertisement(const std::string& usn, const std::string& st, const std::string& location,
                                        const std::string& server, const std::string& cache_control) {
  logger()->info("Registering {} ({})", st, location);
  // ext is always empty. A USN already registered is replaced where it stands, so it keeps its
  // place in the order that answers follow.
  Advertisement ad{usn, location, st, "", server, cache_control};
  std::lock_guard lock(table_mutex_);
  for (auto& existing : known_) {
    if (existing.usn == usn) {
      existing = std::move(ad);
      return;
    }
  }
  known_.push_back(std::move(ad));
}

void SSDPServer::unregister(const std::string& usn) {
  logger()->info("Un-registering {}", usn);
  std::lock_guard lock(table_mutex_);
  std::erase_if(known_, [&](const Advertisement& ad) { return ad.usn == usn; });
}

bool SSDPServer::is_known(const std::string& usn) const {
  std::lock_guard lock(table_mutex_);
  return std::any_of(known_.begin(), known_.end(), [&](const Advertisement& ad) { return ad.usn == usn; });
}

std::optional<Advertisement> SSDPServer::find(const std::string& usn) const {
  std::lock_guard lock(table_mutex_);
  for (const auto& ad : known_) {
    if (ad.usn == usn) return ad;
  }
  return std::nullopt;
}

std::vector<Advertisement> SSDPServer::known() const {
  std::lock_guard lock(table_mutex_);
  return known_;
}

std::shared_ptr<const std::vector<std::shared_ptr<Sock>>> SSDPServer::senders() const {
  std::lock_guard lock(table_mutex_);
  return sock_list_;
}

void SSDPServer::start() {
  std::lock_guard lifecycle(lifecycle_mutex_);
  if (running_) return;
  // Assigning over a joinable std::thread terminates the program, so any thread left from before
  // is joined first.
  if (ssdp_thread_.joinable()) ssdp_thread_.join();
  running_ = true;
  // This is reset so that an earlier stop(false) does not silence this run's byebyes.
  sending_byebye_ = true;
  ssdp_thread_ = std::thread([this] { run(); });
}

void SSDPServer::stop(bool byebye) {
  std::lock_guard lifecycle(lifecycle_mutex_);
  if (!running_) return;
  // It is set before running_ falls, so the thread's shutdown after serve sees this choice.
  sending_byebye_ = byebye;
  running_ = false;
  // Without the wake, a poll with no queued reply would wait forever.
  wake_.wake();
  if (ssdp_thread_.joinable()) ssdp_thread_.join();
}

void SSDPServer::do_notify(const std::string& usn) {
  logger()->debug("Sending alive notification for {}", usn);
  const auto ad = find(usn);
  if (!ad) return;
  try {
    const std::string text = alive_notification(*ad);
    // Two identical copies go out through every sender, each with "{}" filled by that sender's own
    // address.
    send_it(text, MULTICAST);
    send_it(text, MULTICAST);
  } catch (const std::exception& e) {
    logger()->warn("failure sending out alive notification: {}", e.what());
  }
}

void SSDPServer::do_byebye(const std::string& usn) {
  if (!sending_byebye_) return;
  logger()->info("Sending byebye notification for {}", usn);
  const auto ad = find(usn);
  if (!ad) {
    logger()->error("error building byebye notification: '{}'", usn);
    return;
  }
  // sock_ is -1 until run opens the listening socket and again once it closes, so byebyes go out
  // only while that socket is open.
  if (sock_ < 0) return;
  try {
    send_it(byebye_notification(*ad), MULTICAST);
  } catch (const std::exception& e) {
    logger()->error("error sending byebye notification: {}", e.what());
  }
}

void SSDPServer::send_it(const std::string& response, const Endpoint& destination) {
  const auto list = senders();  // held: the list may be replaced while this sends
  for (const auto& sender : *list) sender->send_it(response, destination);
}

void SSDPServer::run() {
  logging::set_thread_name("SSDP_THREAD");
  const int sock = open_listening_socket();
  if (sock < 0) return;
  // This is published for do_byebye, which other threads may call.
  sock_ = sock;
  serve(sock);
  // Answers still waiting are not sent once the socket closes.
  replies_.clear();

  // Byebyes go out before sock_ is reset below, because do_byebye sends nothing once sock_ is -1.
  shutdown();
  // Membership is dropped for each served address, and failures are ignored.
  for (const auto& pair : ip_list_) {
    logger()->error("drop membership {}", pair.address);
    ip_mreq membership{parse_address(SSDP_ADDR), {}};
    if (::inet_pton(AF_INET, pair.address.c_str(), &membership.imr_interface) == 1) {
      ::setsockopt(sock, IPPROTO_IP, IP_DROP_MEMBERSHIP, &membership, sizeof(membership));
    }
  }
  sock_ = -1;
  ::close(sock);
}

int SSDPServer::open_listening_socket() {
  const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    logger()->error("SSDP cannot create its socket: {}", std::strerror(errno));
    cannot_start();
    return -1;
  }
  try {
    // A failure of any of these options is only logged, and the socket is still used.
    set_option(sock, IPPROTO_IP, IP_MULTICAST_LOOP, 0, "SSDP cannot switch multicast loopback off");
  } catch (const std::system_error& e) {
    logger()->error("{}", e.what());
  }
#ifdef SO_REUSEPORT
  try {
    set_option(sock, SOL_SOCKET, SO_REUSEPORT, 1, "SSDP cannot set SO_REUSEPORT");
    logger()->debug("SSDP set SO_REUSEPORT");
  } catch (const std::system_error& e) {
    logger()->error("{}", e.what());
  }
#else
  try {
    set_option(sock, SOL_SOCKET, SO_REUSEADDR, 1, "SSDP cannot set SO_REUSEADDR");
    logger()->debug("SSDP set SO_REUSEADDR");
  } catch (const std::system_error& e) {
    logger()->error("{}", e.what());
  }
#endif
  // The addresses are read anew on each start, so a change takes effect at the next run.
  const auto pairs = addresses_();
  ip_list_.assign(pairs.begin(), pairs.end());
  build_senders(sock);

  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(SSDP_PORT);
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(sock, reinterpret_cast<const sockaddr*>(&any), sizeof(any)) != 0) {
    logger()->error("SSDP cannot bind port {}: {}", SSDP_PORT, std::strerror(errno));
    ::close(sock);
    cannot_start();
    return -1;
  }
  return sock;
}

void SSDPServer::build_senders(int sock) {
  auto list = std::make_shared<std::vector<std::shared_ptr<Sock>>>();
  const in_addr group = parse_address(SSDP_ADDR);
  for (const auto& pair : ip_list_) {
    logger()->error("add membership {}", pair.address);
    try {
      const ip_mreq membership{group, parse_address(pair.address)};
      // A second address on an interface finds the group joined there already; it still
      // needs its own sender.
      if (::setsockopt(sock, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof(membership)) != 0 &&
          errno != EADDRINUSE) {
        throw last_error("cannot join " + std::string(SSDP_ADDR) + " on " + pair.address);
      }
      // An address that fails to join, or whose Sock cannot be made, is logged and left out, so
      // the list may be shorter than ip_list_ or empty.
      list->push_back(std::make_shared<Sock>(pair.address));
    } catch (const std::exception& e) {
      logger()->error("{}", e.what());
    }
  }
  // `previous` keeps the old list until the function returns, so its Socks, if nothing else holds
  // them, close after the lock is released.
  std::shared_ptr<const std::vector<std::shared_ptr<Sock>>> previous;
  {
    std::lock_guard lock(table_mutex_);
    previous = std::exchange(sock_list_, std::move(list));
  }
}

void SSDPServer::cannot_start() {
  if (!on_bind_failure_) return;
  try {
    // An exception escaping the thread's function would end the program through std::terminate, so
    // a callback error is logged here instead.
    on_bind_failure_();
  } catch (const std::exception& e) {
    logger()->error("{}", e.what());
  }
}

void SSDPServer::serve(int sock) {
  char buffer[DATAGRAM_BUFFER];
  while (running_) {
    // A timeout of -1 makes poll wait with no limit while nothing is queued.
    int timeout_ms = -1;
    if (const auto due = replies_.next_due()) {
      // The wait is rounded up so the poll does not wake just before the due time and spin: 1.2 ms
      // left becomes 2 ms, and an overdue reply gives a negative count that is clamped to 0.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - std::chrono::steady_clock::now());
      timeout_ms = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
    }
    pollfd ready[2] = {{sock, POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
    if (::poll(ready, 2, timeout_ms) < 0 && errno != EINTR) {
      logger()->error("SSDP wait failed: {}", std::strerror(errno));
    }
    // This runs after every wake-up, whatever caused it, so due replies still go out while
    // datagrams keep arriving.
    send_due_replies(sock);
    if (ready[1].revents != 0) {
      wake_.clear();
      // Continuing re-checks running_, so stop() ends the loop without a datagram being read.
      continue;
    }
    if ((ready[0].revents & POLLIN) == 0) continue;
    sockaddr_in from{};
    socklen_t from_size = sizeof(from);
    const ssize_t size =
        ::recvfrom(sock, buffer, sizeof(buffer), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &from_size);
    if (size < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        logger()->error("SSDP receive failed: {}", std::strerror(errno));
      }
      continue;
    }
    char host[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &from.sin_addr, host, sizeof(host));
    const Endpoint sender{host, ntohs(from.sin_port)};
    // Exceptions are logged so that one datagram cannot end the receive loop.
    try {
      handle_datagram(std::string_view(buffer, static_cast<std::size_t>(size)), sender);
    } catch (const std::exception& e) {
      logger()->error("error handling SSDP datagram from {}: {}", describe(sender), e.what());
    }
  }
}

void SSDPServer::send_due_replies(int sock) {
  for (const auto& reply : replies_.take_due(std::chrono::steady_clock::now())) {
    // Replies leave from the listening socket, so their source port is 1900; react already filled
    // their text with an address.
    const sockaddr_in to = socket_address(reply.destination);
    if (::sendto(sock, reply.text.data(), reply.text.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) <
        0) {
      logger()->warn("failure sending discovery response to {}: {}", describe(reply.destination), std::strerror(errno));
    }
  }
}

void SSDPServer::handle_datagram(std::string_view data, const Endpoint& from) {
  // known() returns a copy, so react runs without holding table_mutex_.
  const Reaction reaction = react(data, from, known(), ip_list_, http_date(std::chrono::system_clock::now()));
  const Datagram& datagram = reaction.datagram;
  const auto log_command = [&] {
    logger()->info("SSDP command {} {} - from {}:{}", datagram.command, datagram.target, from.host, from.port);
  };
  const auto log_search = [&] {
    log_command();
    logger()->debug("M-SEARCH *\n{}", data);
  };
  const auto log_discovery = [&] {
    log_search();
    // at("st") cannot fail here, because log_discovery is used only for the two kinds that react
    // gives after finding ST.
    logger()->info("Discovery request from ({},{}) for {}", from.host, from.port, datagram.headers.at("st"));
  };
  using Kind = Reaction::Kind;
  switch (reaction.kind) {
    case Kind::ignore:
      return;
    case Kind::bad_utf8:
    case Kind::malformed:
      logger()->error("SSDP datagram from {}: {}", describe(from), reaction.error);
      return;
    case Kind::unknown_command:
      log_command();
      logger()->warn("Unknown SSDP command {} {}", datagram.command, datagram.target);
      return;
    case Kind::search_without_st:
      log_search();
      logger()->error("M-SEARCH without ST from {}", describe(from));
      return;
    case Kind::search_bad_mx:
      log_discovery();
      logger()->error("M-SEARCH from {} without a usable MX ({})", describe(from), reaction.error);
      return;
    case Kind::search:
      log_discovery();
      for (const auto& answer : reaction.answers) {
        // The delay is a whole number of seconds from 0 to mx inclusive, so with mx 0 every answer
        // is due at once.
        const int delay = std::uniform_int_distribution<int>(0, answer.mx)(random_);
        logger()->debug("send discovery response delayed by {}s for {} to {}", delay, answer.usn, describe(from));
        schedule({std::chrono::steady_clock::now() + std::chrono::seconds(delay), answer.text, from});
      }
      return;
  }
}

void SSDPServer::schedule(PendingReply reply) {
  if (replies_.push(std::move(reply))) {
    if (dropped_answers_ > 0) {
      logger()->warn("SSDP dropped {} discovery responses while its queue was full", dropped_answers_);
      dropped_answers_ = 0;
    }
    return;
  }
  // The first refused reply is logged and later ones are only counted. The next accepted reply
  // logs that count and resets it, so three refusals in a row give one warning, then "dropped 3".
  if (dropped_answers_++ == 0) {
    logger()->warn("SSDP discovery responses queue full ({} waiting): dropping responses", replies_.capacity());
  }
}

void SSDPServer::shutdown() {
  // This works on a copy taken now, so every byebye goes out before any advertisement is removed.
  const auto ads = known();
  for (const auto& ad : ads) do_byebye(ad.usn);
  for (const auto& ad : ads) unregister(ad.usn);
}

}  // namespace ssdp
