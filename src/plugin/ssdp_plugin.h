#pragma once
// Ties the SSDP responder to the service's lifecycle: registers the media renderer's six
// advertisements, starts and stops the responder, and re-advertises on notify ticks and updates.

#include "bus/bus_plugin.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ssdp {
class SSDPServer;
}

class SSDPPlugin : public bus::BusPlugin {
 public:
  // Advertises the saved port.
  SSDPPlugin();
  // `http_port` tells the port the device description is served on, 0 while none is bound;
  // the service passes its HTTP server's bound port.
  explicit SSDPPlugin(std::function<int()> http_port);
  ~SSDPPlugin() override;

  void start() override;
  void stop() override;

  // Alive notifications for every advertisement (on each notify tick).
  void notify();
  // Stops the responder without byebye, rebuilds the advertisements and starts it again.
  void update_ip();
  // Registers every advertisement with the responder; false, with nothing registered, while
  // there is no port to advertise.
  bool register_devices();
  // Rebuilds the advertisement identifiers from the current device id.
  void build_device_info();

  // The six advertisement identifiers (USNs), in advertising order.
  std::vector<std::string> devices() const;

 private:
  void cannot_start();

  std::function<int()> http_port_;
  std::mutex restart_lock;
  std::unique_ptr<ssdp::SSDPServer> ssdp;
  mutable std::mutex devices_mutex_;
  std::shared_ptr<const std::vector<std::string>> devices_;
  std::atomic<bool> started_{false};
};

// The six identifiers of the media renderer with the device id `device_id`.
std::vector<std::string> device_identifiers(const std::string& device_id);
// What an identifier answers: the text after "uuid:<id>::", or the identifier itself.
std::string search_target(const std::string& usn);
