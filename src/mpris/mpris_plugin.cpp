#include "mpris/mpris_plugin.h"

#include "log/log.h"
#include "mpris/session.h"

#include <cstdlib>
#include <exception>

namespace mpris {
namespace {

auto logger() { return logging::get("MPRIS"); }

}  // namespace

std::optional<std::string> session_bus_from_environment() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address || !*address) return std::nullopt;
  return std::string(address);
}

MprisPlugin::MprisPlugin(std::function<std::optional<std::string>()> session_address)
    : session_address_(std::move(session_address)) {}

MprisPlugin::~MprisPlugin() { stop(); }

void MprisPlugin::start() {
  if (session_) return;
  const auto address = session_address_();
  if (!address) {
    say_off("no session bus");
    return;
  }
  try {
    session_ = std::make_unique<Session>(*address);
    logger()->info("Desktop media controls on the session bus as {}", session_->bus_name());
  } catch (const std::exception& e) {
    say_off(e.what());
  }
}

void MprisPlugin::stop() { session_.reset(); }

void MprisPlugin::say_off(const std::string& reason) {
  // Every start of the service would find the same: once is enough.
  if (said_off_) return;
  said_off_ = true;
  logger()->info("Media keys are not available ({}): desktop media controls are off", reason);
}

}  // namespace mpris
