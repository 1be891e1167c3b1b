#pragma once
// The desktop's media controls (MPRIS on the session bus) while the service runs: the media
// widget and the media keys show and drive what plays. Without a session bus it stays off.

#include "bus/bus_plugin.h"
#include "mpris/controls.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace mpris {

// The session bus address from DBUS_SESSION_BUS_ADDRESS; nothing when it is unset or empty.
std::optional<std::string> session_bus_from_environment();

class MprisPlugin : public bus::BusPlugin {
 public:
  explicit MprisPlugin(std::function<std::optional<std::string>()> session_address = session_bus_from_environment,
                       Connect connect = connect_through_module);
  ~MprisPlugin() override;
  MprisPlugin(const MprisPlugin&) = delete;
  MprisPlugin& operator=(const MprisPlugin&) = delete;

  // Connects and serves on "MPRIS_THREAD"; a missing or failing bus is logged, never thrown,
  // since the service runs as well without it.
  void start() override;
  // Leaves the bus and joins the thread.
  void stop() override;

 private:
  void say_off(const std::string& reason);

  std::function<std::optional<std::string>()> session_address_;
  Connect connect_;
  std::unique_ptr<Controls> session_;
  bool said_off_ = false;
};

}  // namespace mpris
