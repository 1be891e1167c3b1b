#pragma once
// The service host: assembles the HTTP server, the SSDP, renderer and protocol plugins, the
// desktop media controls and the notify timer on the bus, runs the service (taking a new
// identity when the port changed), and lets the renderer and the protocol be swapped while
// the program runs.

#include "bus/bus_plugin.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

namespace protocol {
class Protocol;
}
namespace renderer {
class Renderer;
}
class SSDPPlugin;
class RendererPlugin;
class ProtocolPlugin;
namespace mpris {
class MprisPlugin;
}

namespace server {

class AutoPortServer;

class Service {
 public:
  Service(std::shared_ptr<renderer::Renderer> renderer, std::shared_ptr<protocol::Protocol> protocol);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Starts the bus and blocks until it exits; false (logged) when the service could not start.
  bool run();
  // run() on "SERVICE_THREAD", unless the service runs or that thread is still alive.
  void run_async();
  // Stops the service and waits for the service thread; never call it on that thread.
  void stop();
  // The notify timer's tick: re-advertise, and rebuild the responder when addresses changed.
  void notify();

  std::shared_ptr<renderer::Renderer> renderer() const;
  void set_renderer(std::shared_ptr<renderer::Renderer> renderer);
  std::shared_ptr<protocol::Protocol> protocol() const;
  // Stops the service, mounts the new protocol's handler; the caller starts the service again.
  void set_protocol(std::shared_ptr<protocol::Protocol> protocol);

  AutoPortServer& http_server() { return *http_server_; }

 private:
  void adopt_new_identity(int port);

  std::mutex thread_mutex_;
  std::thread thread_;
  std::atomic<bool> thread_alive_{false};
  std::shared_ptr<AutoPortServer> http_server_;
  std::shared_ptr<SSDPPlugin> ssdp_plugin;
  std::shared_ptr<RendererPlugin> renderer_plugin;
  std::shared_ptr<ProtocolPlugin> protocol_plugin;
  std::shared_ptr<mpris::MprisPlugin> mpris_plugin;
  int ssdp_monitor_counter = 0;  // touched on the notify thread only
  std::unique_ptr<bus::PeriodicTimer> ssdp_monitor;
};

}  // namespace server
