/*
 * Serves HTTP with libmicrohttpd on one IPv4 listening socket that the class binds itself, and can
 * fall back to a port the system chooses when the configured one is busy or refused. For each
 * request, begin creates an Exchange, access fills it over several calls (headers, then body
 * chunks, then the answer), and completed destroys it and runs the response's on_complete hook. An
 * answer comes from the first static route whose prefix matches, or else from the root handler's
 * operation for the method; that operation may defer its work to a thread from later_ while the
 * connection is suspended. bind comes before start, and start binds if needed. On the bus, "start"
 * runs bind then start and "stop" runs stop. A stop called from a request thread parks the daemon,
 * which finish_parked later stops from another thread.
 */
#include "server/http_server.h"

#include "log/log.h"
#include "log/thread_name.h"
#include "server/request_target.h"
#include "server/static_files.h"
#include "utils/setting.h"
#include "utils/text.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace server {
namespace {

// The server whose callback the calling thread is running, so that a stop from inside a
// request can tell that it must not join the thread it runs on.
thread_local const AutoPortServer* serving = nullptr;

// Sets serving for the span of one callback and restores the earlier value on exit, including on
// an exception.
class ServingScope {
 public:
  explicit ServingScope(const AutoPortServer* server) : previous_(serving) { serving = server; }
  ~ServingScope() { serving = previous_; }
  ServingScope(const ServingScope&) = delete;
  ServingScope& operator=(const ServingScope&) = delete;

 private:
  const AutoPortServer* previous_;
};

// Bytes are cast to unsigned char before tolower, because a negative char value would be undefined
// there.
bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

// A Content-Type may carry parameters such as a boundary, so only its start is compared. Only
// these two kinds get a form parser; any other body is kept raw in request.body.
bool is_form(const std::string& content_type) {
  return starts_with_nocase(content_type, "application/x-www-form-urlencoded") ||
         starts_with_nocase(content_type, "multipart/form-data");
}

// Prefixes are parsed like request targets, so their segments compare directly with a request's
// segments. A prefix that does not parse throws when it is added.
std::vector<std::string> split_prefix(std::string_view prefix) {
  auto target = parse_request_target(prefix);
  if (!target) throw std::invalid_argument("bad static route prefix: " + std::string(prefix));
  return target->segments;
}

std::optional<unsigned long long> parse_length(const std::optional<std::string>& text) {
  // Only plain digits count. An empty, signed or padded value gives nullopt and no early refusal,
  // so the body limit is then enforced only as bytes arrive.
  if (!text || text->empty() || text->find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  try {
    return std::stoull(*text);
  } catch (const std::out_of_range&) {
    // An overflowing length saturates rather than failing, so "99999999999999999999999" still
    // exceeds max_body and gets 413.
    return std::numeric_limits<unsigned long long>::max();
  }
}

}  // namespace

// State for one request, passed to libmicrohttpd as the connection's context pointer from begin
// until completed deletes it.
struct AutoPortServer::Exchange {
  std::string target;  // the request target as sent, query included
  std::string version;
  http::Request request;
  // Owned here. The destructor frees it if answer never ran, for example after a refusal.
  MHD_PostProcessor* form = nullptr;
  // Counts body bytes over all chunks, form chunks included, so max_body holds even without a
  // Content-Length.
  std::size_t received = 0;
  // Tells the first access call, which brings the headers only, apart from the later ones.
  bool begun = false;
  // Set once a reply is queued. After that, further body chunks are drained unread and the final
  // call does nothing.
  bool answered = false;
  bool malformed_form = false;
  std::function<void()> on_complete;
  // A handler finishing on a thread of its own: the connection is suspended until `later`
  // is ready.
  bool waiting = false;
  // Atomic because the deferred thread sets it while the connection's thread reads it.
  std::atomic<bool> later_ready{false};
  http::Response later;

  ~Exchange() {
    if (form) MHD_destroy_post_processor(form);
  }
};

// An answer ready to go out: a response, or a file with the response's status and headers.
struct AutoPortServer::Reply {
  http::Response response;
  // An open descriptor handed to queue, which passes it on or closes it; -1 means the answer is
  // response.body.
  int file = -1;
  std::uint64_t file_size = 0;
};

struct Callbacks {
  // Runs before the first access call. The released Exchange becomes *context for access and
  // completed. A null URI leaves the target empty.
  static void* begin(void* cls, const char* uri, MHD_Connection*) {
    ServingScope scope(static_cast<AutoPortServer*>(cls));
    auto exchange = std::make_unique<AutoPortServer::Exchange>();
    exchange->target = uri ? uri : "";
    return exchange.release();
  }

  static MHD_Result collect_header(void* cls, MHD_ValueKind, const char* key, const char* value) {
    static_cast<http::Headers*>(cls)->emplace(key, value ? value : "");
    return MHD_YES;
  }

  static MHD_Result collect_param(void* cls, MHD_ValueKind, const char* key, const char* value) {
    (*static_cast<std::map<std::string, std::string>*>(cls))[key] = value ? value : "";
    return MHD_YES;
  }

  static MHD_Result form_field(void* cls, MHD_ValueKind, const char* key, const char*, const char*, const char*,
                               const char* data, std::uint64_t offset, std::size_t size) {
    // A multipart part whose Content-Disposition names no field comes without a key: the
    // form is malformed, and stopping here makes it a 400.
    if (!key) return MHD_NO;
    // A field's data may come in several calls with a growing offset. Offset 0 clears the value,
    // so a repeated field keeps its last occurrence, and later chunks are appended.
    auto& value = static_cast<AutoPortServer::Exchange*>(cls)->request.params[key];
    if (offset == 0) value.clear();
    if (data && size > 0) value.append(data, size);
    return MHD_YES;
  }

  // Only IPv4 peers are filled in, matching the IPv4 listening socket. For anything else
  // peer_address stays as it was.
  static void describe_peer(MHD_Connection* connection, http::Request& request) {
    if (const auto* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS)) {
      if (info->client_addr && info->client_addr->sa_family == AF_INET) {
        char text[INET_ADDRSTRLEN] = {};
        const auto* address = reinterpret_cast<const sockaddr_in*>(info->client_addr);
        if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof(text))) request.peer_address = text;
      }
    }
  }

  // libmicrohttpd calls this several times per request: once with the headers, once per body chunk
  // with a non-zero size, and once with size zero when the body is complete. It is called again
  // after a suspended connection is resumed.
  static MHD_Result access(void* cls, MHD_Connection* connection, const char*, const char* method,
                           const char* version, const char* upload_data, std::size_t* upload_data_size,
                           void** context) {
    auto& server = *static_cast<AutoPortServer*>(cls);
    ServingScope scope(&server);
    auto* exchange = static_cast<AutoPortServer::Exchange*>(*context);
    // Without an Exchange there is nowhere to keep the request, so MHD_NO drops the connection.
    if (!exchange) return MHD_NO;
    const auto& limits = server.limits();

    // Returning MHD_YES here without queuing asks libmicrohttpd for the body.
    if (!exchange->begun) {
      exchange->begun = true;
      auto& request = exchange->request;
      request.method = method;
      MHD_get_connection_values(connection, MHD_HEADER_KIND, &collect_header, &request.headers);
      MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, &collect_param, &request.params);
      describe_peer(connection, request);
      // libmicrohttpd can hand over a header value holding a CR or an LF (fuzzing found a bare
      // CR inside a header line); handlers echo SIDs, log headers and call back the CALLBACK
      // address, where either would start a line of the client's choosing.
      for (const auto& [name, value] : request.headers) {
        if (value.find_first_of("\r\n") != std::string::npos) {
          // refuse queues the 400 at once. MHD_NO closes the connection if it cannot be queued.
          return server.refuse(*exchange, connection, 400) ? MHD_YES : MHD_NO;
        }
      }
      // Every connection comes through the one listening socket.
      request.local_port = server.bound_port();
      exchange->version = version;
      // The declared length is checked before any body is read: a Content-Length of 10 with
      // max_body 5 is answered 413 at once.
      const auto length = parse_length(request.header("Content-Length"));
      if (length && *length > limits.max_body) return server.refuse(*exchange, connection, 413) ? MHD_YES : MHD_NO;
      if (is_form(request.header("Content-Type").value_or(""))) {
        // Form fields go to request.params through form_field and never into request.body. 16 KiB
        // is the parser's buffer size.
        exchange->form = MHD_create_post_processor(connection, 16 * 1024, &form_field, exchange);
      }
      return MHD_YES;
    }

    if (*upload_data_size > 0) {
      // Setting the size to zero tells libmicrohttpd the chunk was taken. This is done even after
      // a refusal, so the rest of the body is drained.
      const std::size_t size = std::exchange(*upload_data_size, 0);
      if (exchange->answered) return MHD_YES;
      exchange->received += size;
      if (exchange->received > limits.max_body) return server.refuse(*exchange, connection, 413) ? MHD_YES : MHD_NO;
      if (exchange->form) {
        // A parse failure is only noted here, and answer turns it into a 400 after the whole body
        // has arrived.
        if (MHD_post_process(exchange->form, upload_data, size) != MHD_YES) exchange->malformed_form = true;
      } else {
        exchange->request.body.append(upload_data, size);
      }
      return MHD_YES;
    }

    if (exchange->answered) return MHD_YES;
    // After a resume, the final call may come before the deferred thread is done. MHD_YES keeps
    // waiting until later_ready is set, and then the stored response is queued.
    if (exchange->waiting) {
      if (!exchange->later_ready) return MHD_YES;
      exchange->waiting = false;
      AutoPortServer::Reply reply;
      reply.response = std::move(exchange->later);
      return server.queue(*exchange, connection, reply) ? MHD_YES : MHD_NO;
    }
    return server.answer(*exchange, connection) ? MHD_YES : MHD_NO;
  }

  // Takes the Exchange back from libmicrohttpd and clears the context. on_complete runs only for a
  // response that was sent in full, and its errors are logged because the answer has already gone
  // out.
  static void completed(void* cls, MHD_Connection*, void** context, MHD_RequestTerminationCode code) {
    ServingScope scope(static_cast<AutoPortServer*>(cls));
    std::unique_ptr<AutoPortServer::Exchange> exchange(static_cast<AutoPortServer::Exchange*>(*context));
    *context = nullptr;
    if (!exchange || code != MHD_REQUEST_TERMINATED_COMPLETED_OK || !exchange->on_complete) return;
    try {
      exchange->on_complete();
    } catch (const std::exception& e) {
      logging::file_log(spdlog::level::err, "Error after answering " + exchange->target + ": " + e.what());
    }
  }

  static void log(void*, const char* format, va_list arguments) {
    char text[1024];
    // Messages longer than the 1023-character buffer are cut. Trailing CR and LF are stripped so
    // each message logs as one line.
    std::vsnprintf(text, sizeof(text), format, arguments);
    std::string line = text;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    logging::file_log(spdlog::level::err, "HTTP server: " + line);
  }
};

// No socket work happens here, so nothing listens until bind or start.
AutoPortServer::AutoPortServer(std::string host, int port, ServerLimits limits, bool fall_back)
    : limits_(limits), host_(std::move(host)), port_(port), fall_back_(fall_back) {}

// The parked pass covers a daemon that a stop called from one of its own request threads left
// behind.
AutoPortServer::~AutoPortServer() {
  stop();
  finish_parked();
}

void AutoPortServer::subscribe() {
  auto& service_bus = bus::global();
  // bind is subscribed under its own name, which is why unsubscribe removes it explicitly.
  service_bus.subscribe("start", this, "bind", [this](const bus::Args&, const bus::Kwargs&) -> std::any {
    bind();
    return {};
  });
  service_bus.subscribe("start", bus::Subscriber{{this, "start"},
                                         [this](const bus::Args&, const bus::Kwargs&) -> std::any {
                                           start();
                                           return {};
                                         },
                                         true});
  service_bus.subscribe("stop", this, "stop", [this](const bus::Args&, const bus::Kwargs&) -> std::any {
    stop();
    return {};
  });
}

void AutoPortServer::unsubscribe() {
  BusPlugin::unsubscribe();
  bus::global().unsubscribe("start", this, "bind");
}

// root_handler hands out a copy of the pointer, so a request in progress keeps its handler alive
// even if another one replaces it meanwhile.
void AutoPortServer::set_root_handler(std::shared_ptr<http::RequestHandler> handler) {
  std::lock_guard lock(handler_mutex_);
  root_handler_ = std::move(handler);
}

std::shared_ptr<http::RequestHandler> AutoPortServer::root_handler() const {
  std::lock_guard lock(handler_mutex_);
  return root_handler_;
}

void AutoPortServer::add_static_route(std::string prefix, std::filesystem::path directory) {
  auto segments = split_prefix(prefix);
  std::lock_guard lock(routes_mutex_);
  // Routes are searched in the order they were added and the first match wins, so a more specific
  // prefix must come before a broader one.
  static_routes_.push_back({std::move(segments), std::move(directory)});
}

int AutoPortServer::bind_and_listen() {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Only a literal IPv4 address is accepted. A host name or an IPv6 address throws.
  if (::inet_pton(AF_INET, host_.c_str(), &address.sin_addr) != 1) {
    throw std::invalid_argument("the HTTP server needs an IPv4 address to bind, not " + host_);
  }
  // The loop retries at most once. After a fallback port_ is 0, so the next failure throws.
  // Example: 8080 gives EADDRINUSE with fall_back on, so port_ becomes 0 and the system picks a
  // free port.
  for (;;) {
    address.sin_port = htons(static_cast<std::uint16_t>(port_));
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open the HTTP socket");
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    // Both bind and listen must succeed; on either failure the socket is closed and errno is kept
    // for the message.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 && ::listen(fd, SOMAXCONN) == 0) {
      return fd;
    }
    const int error = errno;
    ::close(fd);
    const std::string where = host_ + ":" + std::to_string(port_);
    const std::string text = "Error in HTTP server: " + std::string(std::strerror(error)) + " (" + where + ")";
    logging::file_log(spdlog::level::err, text);
    if ((error == EADDRINUSE || error == EACCES) && port_ != 0 && fall_back_) {
      port_ = 0;  // from now on every start takes a port the system chooses
      continue;
    }
    throw std::system_error(error, std::generic_category(), "cannot listen on " + where);
  }
}

// stop runs first so a running daemon releases its socket before the new bind. bound_port_ reads 0
// while the socket is being rebound. getsockname turns a requested port 0 into the real one.
void AutoPortServer::bind() {
  stop();  // also finishes a server stopped from one of its request threads
  std::lock_guard lock(mutex_);
  bound_port_.store(0);
  bound_fd_ = bind_and_listen();
  sockaddr_in bound{};
  socklen_t length = sizeof(bound);
  ::getsockname(bound_fd_, reinterpret_cast<sockaddr*>(&bound), &length);
  // Known before the first request: requests take it as the port they came in on.
  bound_port_.store(ntohs(bound.sin_port));
}

// The bound socket passes to the daemon: bound_fd_ becomes -1 and the descriptor is kept in
// listen_fd_ for stop. server_info_ is read again at each start and used as the Server header.
void AutoPortServer::start() {
  bool bound = false;
  {
    std::lock_guard lock(mutex_);
    bound = bound_fd_ >= 0;
  }
  if (!bound) bind();
  std::lock_guard lock(mutex_);
  server_info_ = Setting::get_server_info();
  const int fd = std::exchange(bound_fd_, -1);
  // One thread polls every connection through epoll and answers on the spot: an answer from
  // memory costs less than handing it to another thread, and a pool of threads would sit idle
  // on a small machine. Handlers that may wait finish later on threads of their own.
  const unsigned int flags = MHD_USE_EPOLL_INTERNAL_THREAD | MHD_USE_ERROR_LOG | MHD_ALLOW_SUSPEND_RESUME;
  MHD_Daemon* daemon = MHD_start_daemon(
      flags, 0, nullptr, nullptr, &Callbacks::access, this,
      MHD_OPTION_EXTERNAL_LOGGER, &Callbacks::log, this,
      MHD_OPTION_LISTEN_SOCKET, static_cast<MHD_socket>(fd),
      MHD_OPTION_CONNECTION_LIMIT, limits_.connections,
      MHD_OPTION_PER_IP_CONNECTION_LIMIT, limits_.connections_per_client,
      MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned int>(limits_.idle_timeout.count()),
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, limits_.max_header_memory,
      MHD_OPTION_URI_LOG_CALLBACK, &Callbacks::begin, this,
      MHD_OPTION_NOTIFY_COMPLETED, &Callbacks::completed, this,
      MHD_OPTION_END);
  // bound_fd_ is already -1, so the next start binds afresh.
  if (!daemon) {
    ::close(fd);
    throw std::runtime_error("cannot start the HTTP server on " + host_);
  }
  daemon_ = daemon;
  listen_fd_ = fd;
  logging::file_log(spdlog::level::info, "HTTP server listening on " + host_ + ":" + std::to_string(bound_port_.load()));
}

void AutoPortServer::stop() {
  // Parked daemons are stopped only from outside this server's callbacks, because stopping one
  // joins its worker thread.
  if (serving != this) finish_parked();
  MHD_Daemon* daemon = nullptr;
  int fd = -1;
  int unserved = -1;
  {
    std::lock_guard lock(mutex_);
    // The fields are swapped out under the lock, so two concurrent stops take the daemon only
    // once.
    daemon = std::exchange(daemon_, nullptr);
    fd = std::exchange(listen_fd_, -1);
    unserved = std::exchange(bound_fd_, -1);  // a start that failed after the bind
  }
  if (unserved >= 0) ::close(unserved);
  // Without a daemon, any unstarted socket has been closed and there is nothing more to stop.
  if (!daemon) return;

  // Refuse new connections at once; the descriptor itself may be closed only after the
  // workers have gone.
  MHD_quiesce_daemon(daemon);
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  logging::file_log(spdlog::level::info, "HTTP server stopping");
  // Their connections belong to the daemon: each is resumed before the daemon goes.
  later_.join_all();
  if (serving == this) {
    // MHD_stop_daemon would join the worker we are running on.
    std::lock_guard lock(mutex_);
    // Stopped later by finish_parked, when stop or bind is called from elsewhere or when the
    // server is destroyed.
    parked_.emplace_back(daemon, fd);
    return;
  }
  MHD_stop_daemon(daemon);
  if (fd >= 0) ::close(fd);
}

// The list is swapped out under the lock and stopped outside it, so a worker that calls stop
// during the join can still take mutex_.
void AutoPortServer::finish_parked() {
  std::vector<std::pair<MHD_Daemon*, int>> parked;
  {
    std::lock_guard lock(mutex_);
    parked.swap(parked_);
  }
  for (const auto& [daemon, fd] : parked) {
    MHD_stop_daemon(daemon);
    if (fd >= 0) ::close(fd);
  }
}

// With an empty message the body carries only the status title.
bool AutoPortServer::refuse(Exchange& exchange, MHD_Connection* connection, int status) {
  Reply reply;
  reply.response = error_response(status, "");
  return queue(exchange, connection, reply);
}

// XML is the default content type. error_response and handlers overwrite it as needed.
http::Response AutoPortServer::default_response() const {
  http::Response response;
  response.set_header("Content-Type", "text/xml; charset=\"utf-8\"");
  response.set_header("Server", server_info_);
  return response;
}

// For example, status 404 gives a title of "404 " followed by its reason phrase, in both the title
// and the heading. The message is escaped and left out when empty.
http::Response AutoPortServer::error_response(int status, const std::string& message) const {
  http::Response response = default_response();
  response.status = status;
  const std::string title = std::to_string(status) + " " + std::string(http::reason_phrase(status));
  response.set_header("Content-Type", "text/html; charset=utf-8");
  response.body = "<!DOCTYPE html>\n<html><head><title>" + utils::escape_xml(title) + "</title></head><body><h1>" +
                  utils::escape_xml(title) + "</h1>" + (message.empty() ? "" : "<p>" + utils::escape_xml(message) + "</p>") +
                  "</body></html>\n";
  return response;
}

// The order matters: the form is closed first so its last field is in params, then a bad target or
// a bad form gets a 400, and only then are static routes and the handler tried.
bool AutoPortServer::answer(Exchange& exchange, MHD_Connection* connection) {
  // Destroying the form parser hands over the last field and tells whether the form was whole.
  if (exchange.form && MHD_destroy_post_processor(std::exchange(exchange.form, nullptr)) != MHD_YES) {
    exchange.malformed_form = true;
  }
  Reply reply;
  auto target = parse_request_target(exchange.target);
  if (!target) {
    reply.response = error_response(400, "Malformed request target");
  } else if (exchange.malformed_form) {
    reply.response = error_response(400, "Malformed form body");
  } else {
    exchange.request.path = target->path;
    exchange.request.segments = std::move(target->segments);
    // Static routes come before the root handler: a path under a static prefix never reaches the
    // handler.
    if (!serve_static(exchange, reply)) dispatch(exchange, reply.response);
  }
  if (reply.response.finish_later) return finish_later(exchange, connection, std::move(reply.response));
  return queue(exchange, connection, reply);
}

// The exchange is captured by reference. It stays alive because completed, which deletes it, comes
// only after the connection is resumed and answered. stop joins later_ before stopping the daemon.
bool AutoPortServer::finish_later(Exchange& exchange, MHD_Connection* connection, http::Response response) {
  exchange.waiting = true;
  // The request's thread goes on with its other connections meanwhile.
  MHD_suspend_connection(connection);
  later_.run("HTTP_LATER", [this, &exchange, connection, response = std::move(response)]() mutable {
    auto finish = std::exchange(response.finish_later, nullptr);
    try {
      finish(response);
    } catch (const http::Error& e) {
      // An http::Error keeps its status and message. Any other exception is logged and becomes a
      // bare 500.
      response = error_response(e.status, e.what());
    } catch (const std::exception& e) {
      logging::file_log(spdlog::level::err, "Error in handler for " + exchange.request.method + " " + exchange.target +
                                                ": " + e.what());
      response = error_response(500, "");
    }
    exchange.later = std::move(response);
    // later is written before the flag is set, so the connection's thread reads a complete
    // response once it sees the flag.
    exchange.later_ready = true;
    // From here on the exchange belongs to the connection's thread again.
    MHD_resume_connection(connection);
  });
  return true;
}

bool AutoPortServer::serve_static(Exchange& exchange, Reply& reply) {
  const auto& segments = exchange.request.segments;
  std::filesystem::path directory;
  std::vector<std::string> rest;
  {
    std::lock_guard lock(routes_mutex_);
    // For example, a prefix {a} matched against request segments {a, b, c} leaves rest {b, c} for
    // find_static_file.
    for (const auto& route : static_routes_) {
      if (segments.size() >= route.prefix.size() &&
          std::equal(route.prefix.begin(), route.prefix.end(), segments.begin())) {
        directory = route.directory;
        rest.assign(segments.begin() + static_cast<std::ptrdiff_t>(route.prefix.size()), segments.end());
        break;
      }
    }
  }
  // No route matched, so the request goes to the root handler.
  if (directory.empty()) return false;

  const auto& method = exchange.request.method;
  // A static route takes only GET and HEAD. Any other method gets 405, even if the handler would
  // accept it.
  if (method != "GET" && method != "HEAD") {
    reply.response = error_response(405, "");
    return true;
  }
  const auto lookup = find_static_file(directory, rest);
  // Refused gives 403. Not found, or a file that cannot be opened or examined, gives 404.
  if (lookup.outcome == StaticLookup::Outcome::Refused) {
    reply.response = error_response(403, "");
    return true;
  }
  const int fd = lookup.outcome == StaticLookup::Outcome::Found ? ::open(lookup.file.c_str(), O_RDONLY | O_CLOEXEC) : -1;
  struct stat info {};
  if (fd < 0 || ::fstat(fd, &info) != 0) {
    if (fd >= 0) ::close(fd);
    reply.response = error_response(404, "");
    return true;
  }
  reply.response = default_response();
  reply.response.set_header("Content-Type", content_type_for(lookup.file));
  reply.file = fd;
  // The size is taken from fstat on the open descriptor, so the length sent matches the file as
  // opened.
  reply.file_size = static_cast<std::uint64_t>(info.st_size);
  return true;
}

// No handler gives 404, no operation for the method gives 405, and a segment count outside the
// operation's min..max range gives 404. The response is reset to the defaults before run, and an
// error thrown by run replaces whatever run had written.
void AutoPortServer::dispatch(Exchange& exchange, http::Response& response) {
  const auto& request = exchange.request;
  try {
    const auto handler = root_handler();
    if (!handler) throw http::Error(404, "");
    const http::Operation* operation = handler->operation(request.method);
    if (!operation || !operation->run) throw http::Error(405, "");
    if (request.segments.size() < operation->min_segments || request.segments.size() > operation->max_segments) {
      throw http::Error(404, "");
    }
    response = default_response();
    operation->run(request, response);
  } catch (const http::Error& e) {
    response = error_response(e.status, e.what());
  } catch (const std::exception& e) {
    logging::file_log(spdlog::level::err,
                      "Error in handler for " + request.method + " " + exchange.target + ": " + e.what());
    response = error_response(500, "");
  }
}

bool AutoPortServer::queue(Exchange& exchange, MHD_Connection* connection, Reply& reply) {
  // Set before anything can fail, so even a failed queue leaves later access calls doing nothing.
  exchange.answered = true;
  auto& response = reply.response;
  // The body is copied into the libmicrohttpd response, so the Reply need not outlive this call. A
  // file response takes over the descriptor, and it is closed here only when no response could be
  // built.
  MHD_Response* answer =
      reply.file >= 0
          ? MHD_create_response_from_fd64(reply.file_size, reply.file)
          : MHD_create_response_from_buffer(response.body.size(), response.body.data(), MHD_RESPMEM_MUST_COPY);
  if (!answer) {
    if (reply.file >= 0) ::close(reply.file);
    logging::file_log(spdlog::level::err, "Cannot build the answer to " + exchange.target);
    return false;
  }
  for (const auto& [name, value] : response.headers) {
    // libmicrohttpd refuses empty values; a lone blank reads as empty to every client
    // ("EXT:" of UPnP answers).
    if (MHD_add_response_header(answer, name.c_str(), value.empty() ? " " : value.c_str()) != MHD_YES) {
      logging::file_log(spdlog::level::err, "Header refused in the answer to " + exchange.target + ": " + name);
    }
  }
  const MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned int>(response.status), answer);
  // The queued connection keeps its own reference, so this only drops the local one.
  MHD_destroy_response(answer);
  // Kept in the exchange for completed, which runs it only when the response was sent in full.
  exchange.on_complete = std::move(response.on_complete);
  const auto& request = exchange.request;
  const std::uint64_t length = reply.file >= 0 ? reply.file_size : response.body.size();
  // One access-log line per answer: peer, request line, status, body or file size, and User-Agent.
  logging::file_log(spdlog::level::info, request.peer_address + " \"" + request.method + " " + exchange.target + " " +
                                             exchange.version + "\" " + std::to_string(response.status) + " " +
                                             std::to_string(length) + " \"" + request.header("User-Agent").value_or("") +
                                             "\"");
  return queued == MHD_YES;
}

}  // namespace server
