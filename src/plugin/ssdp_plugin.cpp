#include "plugin/ssdp_plugin.h"

#include "log/log.h"
#include "ssdp/ssdp_server.h"
#include "utils/setting.h"

namespace {

std::shared_ptr<spdlog::logger> logger() { return logging::get("PLUGIN"); }

// "uuid:", a 36-character device id and "::".
constexpr std::size_t TARGET_OFFSET = 43;

}  // namespace

std::vector<std::string> device_identifiers(const std::string& device_id) {
  const std::string uuid = "uuid:" + device_id;
  return {
      uuid + "::upnp:rootdevice",
      uuid,
      uuid + "::urn:schemas-upnp-org:device:MediaRenderer:1",
      uuid + "::urn:schemas-upnp-org:service:RenderingControl:1",
      uuid + "::urn:schemas-upnp-org:service:ConnectionManager:1",
      uuid + "::urn:schemas-upnp-org:service:AVTransport:1",
  };
}

std::string search_target(const std::string& usn) {
  return usn.size() > TARGET_OFFSET ? usn.substr(TARGET_OFFSET) : usn;
}

SSDPPlugin::SSDPPlugin() : SSDPPlugin(&Setting::get_port) {}

SSDPPlugin::SSDPPlugin(std::function<int()> http_port)
    : http_port_(std::move(http_port)),
      ssdp(std::make_unique<ssdp::SSDPServer>(&Setting::get_ip, [this] { cannot_start(); })) {
  logger()->info("Initializing SSDPPlugin");
  build_device_info();
}

SSDPPlugin::~SSDPPlugin() = default;

void SSDPPlugin::build_device_info() {
  auto fresh = std::make_shared<const std::vector<std::string>>(device_identifiers(Setting::get_usn()));
  std::lock_guard lock(devices_mutex_);
  devices_ = std::move(fresh);
}

std::vector<std::string> SSDPPlugin::devices() const {
  std::lock_guard lock(devices_mutex_);
  return *devices_;
}

bool SSDPPlugin::register_devices() {
  const int port = http_port_();
  // A control point told port 0 would find no device there; until a port is bound the
  // responder keeps quiet.
  if (port <= 0) {
    logger()->error("No HTTP port to advertise yet; SSDP stays silent");
    return false;
  }
  const std::string location = "http://{}:" + std::to_string(port) + "/description.xml";
  const std::string server = Setting::get_server_info();
  for (const auto& usn : devices()) {
    ssdp->register_advertisement(usn, search_target(usn), location, server, "max-age=66");
  }
  return true;
}

void SSDPPlugin::notify() {
  for (const auto& usn : devices()) ssdp->do_notify(usn);
}

void SSDPPlugin::update_ip() {
  std::lock_guard lock(restart_lock);
  // An update that was already under way when the plugin stopped must not start the
  // responder again.
  if (!started_) return;
  ssdp->stop(false);
  build_device_info();
  if (register_devices()) ssdp->start();
}

// Without port 1900 the device cannot be found: the user is told and the service ends. This
// runs on the responder's receive thread, which the service's stop joins, hence the request.
void SSDPPlugin::cannot_start() {
  auto& service_bus = bus::global();
  service_bus.publish("app_notify", bus::args("Tolvex", "SSDP Can't start"));
  service_bus.request_exit();
}

void SSDPPlugin::start() {
  if (started_.exchange(true)) return;
  logger()->info("starting SSDPPlugin");
  if (register_devices()) ssdp->start();
  auto& service_bus = bus::global();
  service_bus.subscribe("ssdp_notify", this, "notify", [this](const bus::Args&, const bus::Kwargs&) -> std::any {
    notify();
    return {};
  });
  service_bus.subscribe("ssdp_update_ip", this, "update_ip", [this](const bus::Args&, const bus::Kwargs&) -> std::any {
    update_ip();
    return {};
  });
}

void SSDPPlugin::stop() {
  if (!started_.exchange(false)) return;
  logger()->info("Stoping SSDPPlugin");
  auto& service_bus = bus::global();
  service_bus.unsubscribe("ssdp_notify", this, "notify");
  service_bus.unsubscribe("ssdp_update_ip", this, "update_ip");
  std::lock_guard lock(restart_lock);
  ssdp->stop(true);
}
