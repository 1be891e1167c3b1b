#include "server/service.h"

#include "log/log.h"
#include "log/thread_name.h"
#include "mpris/mpris_plugin.h"
#include "plugin/protocol_plugin.h"
#include "plugin/renderer_plugin.h"
#include "plugin/ssdp_plugin.h"
#include "protocol/handler.h"
#include "server/http_server.h"
#include "utils/setting.h"

#include <fmt/format.h>

#include <random>

namespace server {
namespace {

auto logger() { return logging::get("server"); }

constexpr auto kNotifyPeriod = std::chrono::seconds(3);
constexpr int kTicksPerForcedUpdate = 10;

std::string temporary_name() {
  std::random_device seed;
  std::uniform_int_distribution<int> digits(0, 9999);
  return fmt::format("Tolvex({:04d})", digits(seed));
}

}  // namespace

Service::Service(std::shared_ptr<renderer::Renderer> renderer, std::shared_ptr<protocol::Protocol> protocol) {
  // A port chosen for this run is the user's to give: taken, it fails rather than moving.
  const bool run_port = Setting::run_overrides().port.has_value();
  http_server_ = std::make_shared<AutoPortServer>("0.0.0.0", Setting::get_port(), ServerLimits{}, !run_port);
  // Subscribed first, the server binds its port before the responder starts, so the very first
  // answer and notification carry the port that is served (it serves after everything else).
  http_server_->subscribe();
  ssdp_plugin = std::make_shared<SSDPPlugin>([server = http_server_.get()] { return server->bound_port(); });
  ssdp_plugin->subscribe();
  renderer_plugin = std::make_shared<RendererPlugin>(std::move(renderer));
  renderer_plugin->subscribe();
  protocol_plugin = std::make_shared<ProtocolPlugin>(std::move(protocol));
  protocol_plugin->subscribe();
  // After the protocol, whose state it shows from its first moment.
  mpris_plugin = std::make_shared<mpris::MprisPlugin>();
  mpris_plugin->subscribe();
  ssdp_monitor = std::make_unique<bus::PeriodicTimer>([this] { notify(); }, kNotifyPeriod, "SSDP_NOTIFY_THREAD");
  ssdp_monitor->subscribe();

  // A configuration directory that cannot be written (read-only, full) must not keep the
  // receiver from serving; it then runs without its log file.
  try {
    std::filesystem::create_directories(setting_dir());
    logging::open_file_log((setting_dir() / "tolvex.log").string());
  } catch (const std::exception& e) {
    logger()->error("Cannot open the log file in {}: {}", setting_dir().string(), e.what());
  }

  http_server_->add_static_route("/dlna", XMLPath::BASE_PATH() / "xml");
  http_server_->add_static_route("/assets", XMLPath::BASE_PATH() / "assets");
  http_server_->set_root_handler(protocol_plugin->get_protocol()->handler());

  bus::global().subscribe_signals();
}

Service::~Service() {
  stop();
  ssdp_monitor->unsubscribe();
  mpris_plugin->unsubscribe();
  protocol_plugin->unsubscribe();
  renderer_plugin->unsubscribe();
  ssdp_plugin->unsubscribe();
  http_server_->unsubscribe();
}

bool Service::run() {
  try {
    bus::global().start();
  } catch (const std::exception& e) {
    logger()->error("Service cannot start: {}", e.what());
    return false;
  }
  const int port = http_server_->bound_port();
  logger()->info("Server current run on port: {}", port);
  // A port given for this run is neither saved nor a reason for a new identity.
  if (!Setting::run_overrides().port) {
    const auto saved = Setting::get(SettingProperty::ApplicationPort, 0);
    if (!saved.is_number_integer() || saved.get<long long>() != port) adopt_new_identity(port);
  }
  bus::global().block();
  logger()->info("Service stopped");
  return true;
}

// A new port means a new device to control points: another copy of the program may hold the
// old one, so it must not be mistaken for this one.
void Service::adopt_new_identity(int port) {
  logger()->error("Change usn to: {}", Setting::get_usn(true));
  Setting::set(SettingProperty::ApplicationPort, port);
  if (!Setting::run_overrides().friendly_name) {
    const auto name = temporary_name();
    logger()->error("Change name to: {}", name);
    Setting::set_temp_friendly_name(name);
  }
  protocol_plugin->get_protocol()->handler()->reload();
  bus::global().publish("ssdp_update_ip");
}

void Service::run_async() {
  std::lock_guard lock(thread_mutex_);
  if (Setting::is_service_running() || thread_alive_) return;
  if (thread_.joinable()) thread_.join();
  thread_alive_ = true;
  thread_ = std::thread([this] {
    logging::set_thread_name("SERVICE_THREAD");
    run();
    thread_alive_ = false;
  });
}

void Service::stop() {
  Setting::stop_service();
  std::thread finished;
  {
    std::lock_guard lock(thread_mutex_);
    finished = std::move(thread_);
  }
  if (finished.joinable()) finished.join();
}

void Service::notify() {
  ++ssdp_monitor_counter;
  if (Setting::is_ip_changed() || ssdp_monitor_counter == kTicksPerForcedUpdate) {
    ssdp_monitor_counter = 0;
    bus::global().publish("ssdp_update_ip");
  }
  bus::global().publish("ssdp_notify");
}

std::shared_ptr<renderer::Renderer> Service::renderer() const { return renderer_plugin->get_renderer(); }

void Service::set_renderer(std::shared_ptr<renderer::Renderer> renderer) {
  renderer_plugin->set_renderer(std::move(renderer));
}

std::shared_ptr<protocol::Protocol> Service::protocol() const { return protocol_plugin->get_protocol(); }

void Service::set_protocol(std::shared_ptr<protocol::Protocol> protocol) {
  stop();
  protocol_plugin->set_protocol(protocol);
  auto handler = protocol->handler();
  http_server_->set_root_handler(handler);
  handler->reload();
}

}  // namespace server
