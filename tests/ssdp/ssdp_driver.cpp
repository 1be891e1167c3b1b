// Runs the SSDP plugin on the service bus for the integration tests, driven by lines on stdin:
// "notify", "update_ip", "identity <port>" (new port and device id, as after a port change),
// "stop", "start", "rss" (resident and peak kB) and "quit". Each command answers one line on stdout once it is done.
// Only ever started inside a test network namespace.
#include "plugin/ssdp_plugin.h"

#include "bus/service_bus.h"
#include "utils/setting.h"

#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

namespace {

// A memory figure of /proc/self/status in kB, such as "VmRSS" (resident) or "VmHWM" (its peak).
std::string status_kb(const std::string& name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(name + ":")) {
      std::istringstream fields(line.substr(name.size() + 1));
      std::string kb;
      fields >> kb;
      return kb;
    }
  }
  return "unknown";
}

}  // namespace

int main() {
  Setting::reload();
  auto& bus = bus::global();
  bus.subscribe("app_notify", &bus, "print", [](const bus::Args& args, const bus::Kwargs&) -> std::any {
    std::cout << "app_notify " << bus::arg<std::string>(args, 0) << ": " << bus::arg<std::string>(args, 1) << std::endl;
    return {};
  });
  auto plugin = std::make_shared<SSDPPlugin>();
  plugin->subscribe();
  bus.start();
  std::cout << "started " << Setting::get_usn() << " " << Setting::get_port() << std::endl;

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream command(line);
    std::string verb;
    command >> verb;
    if (verb == "notify") {
      bus.publish("ssdp_notify");
    } else if (verb == "update_ip") {
      bus.publish("ssdp_update_ip");
    } else if (verb == "identity") {
      int port = 0;
      command >> port;
      Setting::set(SettingProperty::ApplicationPort, port);
      Setting::get_usn(true);
    } else if (verb == "stop") {
      Setting::stop_service();
    } else if (verb == "start") {
      bus.start();
    } else if (verb == "rss") {
      std::cout << "rss " << status_kb("VmRSS") << " " << status_kb("VmHWM") << std::endl;
      continue;
    } else if (verb == "quit") {
      break;
    } else {
      std::cout << "unknown " << verb << std::endl;
      continue;
    }
    std::cout << "done " << verb << " " << Setting::get_usn() << " " << Setting::get_port() << std::endl;
  }
  Setting::stop_service();
  plugin->unsubscribe();
  return 0;
}
