/*
 * Delivers GENA events to subscribers and runs the background jobs that do it. Each ObserveClient
 * holds one subscription: a fresh SID, callback host and path, granted timeout and SEQ counter.
 * send_event_callback frames the property-set text as a NOTIFY and hands it to send_notify, which
 * connects, writes and lingers for an answer within one deadline on a non-blocking socket.
 * WorkerPool runs posted jobs on its own threads in due-time order, each after an optional delay.
 */
#include "tolvex_protocol/dlna/events.h"

#include "log/log.h"
#include "log/thread_name.h"
#include "tolvex_protocol/dlna/safe_xml.h"
#include "utils/setting.h"
#include "utils/text.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <stdexcept>

namespace protocol {
namespace {

const xmlChar* x(const char* text) { return reinterpret_cast<const xmlChar*>(text); }
const xmlChar* x(const std::string& text) { return x(text.c_str()); }

constexpr const char* EVENT_NS = "urn:schemas-upnp-org:event-1-0";
constexpr const char* AVT_METADATA_NS = "urn:schemas-upnp-org:metadata-1-0/AVT/";

// Wall-clock seconds since the epoch; subscription ages are measured in these.
long long now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Each subscription gets a new "uuid:"-prefixed SID.
std::string new_sid() { return "uuid:" + utils::random_uuid(); }

bool is_host_char(char c) { return (c >= '0' && c <= '9') || c == '.' || c == ':'; }

std::optional<long long> parse_whole(std::string_view text) {
  long long n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n < 0) return std::nullopt;
  return n;
}

// A numeric IPv4 address with an optional port (80 when none).
struct Endpoint {
  // Network byte order, as inet_pton writes it and sin_addr takes it.
  in_addr address{};
  int port = 80;
};

std::optional<Endpoint> parse_endpoint(std::string_view host) {
  Endpoint endpoint;
  std::string address(host);
  if (auto colon = host.find(':'); colon != std::string_view::npos) {
    auto port = parse_whole(host.substr(colon + 1));
    if (!port || *port < 1 || *port > 65535) return std::nullopt;
    endpoint.port = static_cast<int>(*port);
    address = std::string(host.substr(0, colon));
  }
  if (inet_pton(AF_INET, address.c_str(), &endpoint.address) != 1) return std::nullopt;
  return endpoint;
}

std::optional<uint32_t> parse_ipv4(const std::string& text) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

// Owns one non-blocking, close-on-exec TCP socket and closes it on leaving scope, also when a send
// throws; copying is deleted so the descriptor is closed once.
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
  for (;;) {
    // Rounded up, so a remainder under a millisecond still polls for 1 ms instead of counting as
    // timed out.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error(std::string(what) + ": timed out");
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    // A poll timeout (0) or EINTR loops back, and the next pass throws once the deadline has
    // passed.
    if (n > 0) return;
    if (n < 0 && errno != EINTR) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
  }
}

}  // namespace

// Example: (A,1),(B,2),(A,3) becomes (A,3),(B,2).
Changes coalesce(Changes queued) {
  Changes changes;
  std::map<std::string, size_t> place;
  for (auto& [name, value] : queued) {
    auto [it, fresh] = place.emplace(name, changes.size());
    if (fresh) {
      changes.emplace_back(name, std::move(value));
    } else {
      changes[it->second].second = std::move(value);
    }
  }
  return changes;
}

std::string build_last_change(const Changes& changes) {
  auto doc = xml::new_document();
  xmlNode* event = xmlNewDocNode(doc.get(), nullptr, x("Event"), nullptr);
  xmlDocSetRootElement(doc.get(), event);
  xmlNs* ns = xmlNewNs(event, x(AVT_METADATA_NS), nullptr);
  xmlSetNs(event, ns);
  xmlNode* instance = xml::append(event, "InstanceID");
  xmlSetNs(instance, ns);
  xmlSetProp(instance, x("val"), x("0"));
  for (const auto& [name, value] : changes) {
    xmlNode* variable = xml::append(instance, name);
    xmlSetNs(variable, ns);
    xmlSetProp(variable, x("val"), x(to_text(value)));
  }
  return xml::serialize(event);
}

std::string build_property_set(const std::string& service, const Changes& changes) {
  auto doc = xml::new_document();
  xmlNode* root = xmlNewDocNode(doc.get(), nullptr, x("propertyset"), nullptr);
  xmlDocSetRootElement(doc.get(), root);
  xmlNs* e = xmlNewNs(root, x(EVENT_NS), x("e"));
  xmlSetNs(root, e);
  auto add_property = [&](const std::string& name, const std::string& text) {
    xmlNode* property = xml::append(root, "property");
    xmlSetNs(property, e);
    xmlNode* variable = xml::append(property, name);
    // An empty value leaves the element empty; the LastChange document is added as text, so
    // serialising escapes its markup.
    if (!text.empty()) xmlNodeAddContent(variable, x(text));
  };
  if (service == "ConnectionManager") {
    for (const auto& [name, value] : changes) add_property(name, to_text(value));
  } else {
    add_property("LastChange", build_last_change(changes));
  }
  return xml::serialize(root);
}

CallbackTarget split_callback(std::string_view url) {
  const auto slashes = url.find("//");
  const size_t start = slashes == std::string_view::npos ? url.size() : slashes + 2;
  size_t end = start;
  while (end < url.size() && is_host_char(url[end])) ++end;
  return {std::string(url.substr(start, end - start)), std::string(url.substr(end))};
}

std::string build_notify_request(const NotifyHeaders& h, const std::string& body) {
  std::string request;
  request += "NOTIFY " + (h.path.empty() ? std::string("/") : h.path) + " HTTP/1.1\r\n";
  request += "Host: " + h.host + "\r\n";
  request += "Accept-Encoding: identity\r\n";
  request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += "NT: upnp:event\r\n";
  request += "NTS: upnp:propchange\r\n";
  request += "CONTENT-TYPE: text/xml; charset=\"utf-8\"\r\n";
  request += "SERVER: " + h.server + "\r\n";
  request += "SID: " + h.sid + "\r\n";
  request += "SEQ: " + std::to_string(h.seq) + "\r\n";
  request += "TIMEOUT: Second-" + std::to_string(h.timeout) + "\r\n";
  request += "\r\n";
  request += body;
  return request;
}

// One NOTIFY over a fresh connection: connect, write everything, then wait for the start of an
// answer, all before one deadline `limit` after the start. Failing to connect or write throws
// runtime_error; the answer wait never throws.
void send_notify(const std::string& host, const std::string& request, std::chrono::milliseconds limit) {
  const auto endpoint = parse_endpoint(host);
  if (!endpoint) throw std::runtime_error("callback host \"" + host + "\" is not a numeric IPv4 address");
  const auto deadline = std::chrono::steady_clock::now() + limit;
  Socket socket;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr = endpoint->address;
  address.sin_port = htons(static_cast<uint16_t>(endpoint->port));
  // A non-blocking connect usually returns EINPROGRESS; it is done when the socket turns writable,
  // and SO_ERROR then tells whether it succeeded.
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
    // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE,
    // whose default ends the process.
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
    if (n <= 0) break;
    const ssize_t got = ::recv(socket.fd(), answer, sizeof(answer), 0);
    // Data, the peer closing (0) or a hard error ends the wait; only EAGAIN, EWOULDBLOCK or EINTR
    // keeps waiting.
    if (got >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
  }
}

// The parameter `url`, not the member, feeds split_callback for host and path; a named host leaves
// host empty, which send_notify then refuses.
ObserveClient::ObserveClient(std::string service, std::string url, long long timeout)
    : url(url),
      service(std::move(service)),
      startTime(now_seconds()),
      sid(new_sid()),
      timeout(timeout),
      host(split_callback(url).host),
      path(split_callback(url).path) {}

// Expired only once more than `timeout` seconds have passed: started at 1000 with 1800, it lapses
// at 2801.
bool ObserveClient::is_timeout() const { return now_seconds() - startTime.load() > timeout.load(); }

// A renewal: the window starts again from now with the new length.
void ObserveClient::update(long long new_timeout) {
  startTime = now_seconds();
  timeout = new_timeout;
}

// send_lock lets one delivery per client run at a time, so SEQ values go out in order and a
// removal cannot land mid-send.
void ObserveClient::send_event_callback(const std::string& data) {
  std::lock_guard lock(send_lock);
  if (removed) return;
  // TIMEOUT carries the granted length, not the seconds left.
  NotifyHeaders headers{host, path, Setting::get_server_info(), sid, seq, timeout.load()};
  send_notify(host, build_notify_request(headers, data));
  // Counted only after a delivery succeeds; when send_notify throws, the next event reuses this
  // SEQ.
  ++seq;
}

// "Second-300" gives 300, an absent header 1800, and "Second-infinite" throws invalid_argument.
long long subscribe_timeout(const std::optional<std::string>& header) {
  const std::string text = header.value_or("Second-1800");
  const auto dash = text.rfind('-');
  const auto seconds = parse_whole(dash == std::string::npos ? std::string_view(text) : std::string_view(text).substr(dash + 1));
  if (!seconds) throw std::invalid_argument("TIMEOUT \"" + text + "\" holds no whole number of seconds");
  return *seconds;
}

std::string callback_url(std::string_view header) {
  const auto open = header.find('<');
  const auto close = open == std::string_view::npos ? open : header.find('>', open + 1);
  if (close == std::string_view::npos) throw std::invalid_argument("CALLBACK without a bracketed URL");
  return std::string(header.substr(open + 1, close - open - 1));
}

// Checks in order: length, scheme, numeric IPv4 host, the device's own endpoint, then subnet or
// peer.
std::optional<std::string> refuse_callback(std::string_view url, const std::string& peer_address,
                                           const AddressSet& served, int own_port) {
  if (url.size() > 256) return "callback URL longer than 256 bytes";
  constexpr std::string_view scheme = "http://";
  if (url.size() < scheme.size() ||
      !std::equal(scheme.begin(), scheme.end(), url.begin(), [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); })) {
    return "callback is not an http URL";
  }
  const auto rest = url.substr(scheme.size());
  const auto authority = rest.substr(0, rest.find_first_of("/?#"));
  const auto endpoint = parse_endpoint(authority);
  if (!endpoint) return "callback host is not a numeric IPv4 address";
  // Host order, so it compares directly with the parsed served addresses and masks.
  const uint32_t ip = ntohl(endpoint->address.s_addr);
  const bool loopback = (ip >> 24) == 127;
  bool own_address = loopback;
  bool in_subnet = loopback;
  for (const auto& pair : served) {
    const auto address = parse_ipv4(pair.address);
    const auto mask = parse_ipv4(pair.netmask);
    if (!address || !mask) continue;
    own_address = own_address || *address == ip;
    in_subnet = in_subnet || (*address & *mask) == (ip & *mask);
  }
  if (own_address && endpoint->port == own_port) return "callback is the device's own HTTP endpoint";
  const auto peer = parse_ipv4(peer_address);
  // A host outside every served subnet still passes when it is the peer of the connection.
  if (!in_subnet && !(peer && *peer == ip)) return "callback host lies outside the served subnets";
  return std::nullopt;
}

// Threads start at once and loop in run() until shutdown; the destructor's shutdown joins them
// before `this` goes.
WorkerPool::WorkerPool(size_t threads, std::string thread_name) : thread_name_(std::move(thread_name)) {
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

WorkerPool::~WorkerPool() { shutdown(); }

// Pending jobs are discarded, not run; a job already running finishes first, since join waits for
// it.
void WorkerPool::shutdown() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    jobs_.clear();
  }
  wake_.notify_all();
  for (auto& t : threads_) {
    // A worker cannot join itself, so shutdown called from inside a job skips that thread instead
    // of deadlocking.
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
}

// Dropped without notice once stopping; notify_one wakes a worker so a due time earlier than the
// one it waits on is seen.
void WorkerPool::post(std::function<void()> job, std::chrono::milliseconds delay) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    jobs_.emplace(std::chrono::steady_clock::now() + delay, std::move(job));
  }
  wake_.notify_one();
}

void WorkerPool::run() {
  logging::set_thread_name(thread_name_);
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      // jobs_.begin() is the next job taken; a worker sleeps while none is due, and every wake-up,
      // spurious or not, checks stopping_ and the front again.
      for (;;) {
        if (stopping_) return;
        if (jobs_.empty()) {
          wake_.wait(lock);
        } else if (jobs_.begin()->first > std::chrono::steady_clock::now()) {
          wake_.wait_until(lock, jobs_.begin()->first);
        } else {
          break;
        }
      }
      // Taken out under the lock, then run without it, so posting and other workers are not held
      // up.
      job = std::move(jobs_.begin()->second);
      jobs_.erase(jobs_.begin());
    }
    // A throwing job is logged under the pool's thread name and the worker goes on with the next.
    try {
      job();
    } catch (const std::exception& e) {
      logging::get("Protocol")->error("{}: {}", thread_name_, e.what());
    }
  }
}

}  // namespace protocol
