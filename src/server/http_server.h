#pragma once
// The process's one HTTP server, a bus plugin on libmicrohttpd: binds the saved port or falls
// back to a system-chosen one, serves static directories and dispatches every other request
// by method to the mounted root handler.

#include "bus/bus_plugin.h"
#include "utils/http.h"
#include "utils/worker_threads.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct MHD_Connection;
struct MHD_Daemon;

namespace server {

// What keeps one client from exhausting the process.
struct ServerLimits {
  unsigned int connections = 256;                 // open connections in all
  unsigned int connections_per_client = 32;       // open connections from one address
  std::chrono::seconds idle_timeout{30};          // a silent connection is closed after this
  std::size_t max_body = 1 << 20;                 // request body, raw or form
  std::size_t max_header_memory = 32 * 1024;      // request line and headers of one request
};

class AutoPortServer : public bus::BusPlugin {
 public:
  // With fall_back false a port that is taken or denied fails the start instead.
  AutoPortServer(std::string host, int port, ServerLimits limits = {}, bool fall_back = true);
  ~AutoPortServer() override;
  AutoPortServer(const AutoPortServer&) = delete;
  AutoPortServer& operator=(const AutoPortServer&) = delete;

  // Opens the listening socket from the bind address, ahead of serving: the bound port is known
  // from here on, so nothing advertises a port before it is bound. When the port is taken or
  // denied, binds a system-chosen one from then on; fails when no port can be bound.
  void bind();
  // Serves on the socket bind() opened (binding first when it has not). Returns once listening.
  void start() override;
  // Returns once the server's threads have ended. On one of its own request threads, which
  // cannot wait for itself, it stops accepting at once and leaves the threads to be joined by
  // the next start, stop from elsewhere or the destructor.
  void stop() override;
  // bind() runs in subscription order on "start", serving after every other subscriber of it.
  void subscribe() override;
  void unsubscribe() override;

  int bound_port() const { return bound_port_.load(); }
  void set_root_handler(std::shared_ptr<http::RequestHandler> handler);
  // Serves the files under `directory` at the path `prefix` ("/dlna") and below.
  void add_static_route(std::string prefix, std::filesystem::path directory);

  const ServerLimits& limits() const { return limits_; }

 private:
  struct Exchange;          // one request in flight
  struct Reply;             // its answer before it goes out
  friend struct Callbacks;  // the libmicrohttpd callbacks

  struct StaticRoute {
    std::vector<std::string> prefix;
    std::filesystem::path directory;
  };

  int bind_and_listen();
  // Joins the threads of a server stopped from one of its own request threads.
  void finish_parked();
  // Each of these queues an answer; false when the connection has to be dropped instead.
  bool answer(Exchange& exchange, MHD_Connection* connection);
  bool refuse(Exchange& exchange, MHD_Connection* connection, int status);
  bool queue(Exchange& exchange, MHD_Connection* connection, Reply& reply);

  bool serve_static(Exchange& exchange, Reply& reply);
  void dispatch(Exchange& exchange, http::Response& response);
  http::Response default_response() const;
  http::Response error_response(int status, const std::string& message) const;
  std::shared_ptr<http::RequestHandler> root_handler() const;

  const ServerLimits limits_;
  std::mutex mutex_;  // guards the bind address, the daemon and the parked one
  std::string host_;
  int port_;
  const bool fall_back_;
  MHD_Daemon* daemon_ = nullptr;
  int listen_fd_ = -1;
  int bound_fd_ = -1;  // bound and listening, not yet served
  std::string server_info_;  // the Server header, fixed at each start
  // Daemons stopped from one of their own request threads, each with its listening socket.
  std::vector<std::pair<MHD_Daemon*, int>> parked_;
  std::atomic<int> bound_port_{0};

  bool finish_later(Exchange& exchange, MHD_Connection* connection, http::Response response);

  // The handlers that finish later, one named thread each; stop() waits for them, since each
  // resumes a connection of the daemon it belongs to.
  utils::WorkerThreads later_;
  mutable std::mutex handler_mutex_;
  std::shared_ptr<http::RequestHandler> root_handler_;

  mutable std::mutex routes_mutex_;
  std::vector<StaticRoute> static_routes_;
};

}  // namespace server
