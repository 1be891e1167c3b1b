/*
 * Decides whether the desktop media controls run, and connects them. The session address comes
 * from a supplied function, by default the environment, and the connection comes from a supplied
 * Connect, by default the module loader. start connects once and keeps the Controls until stop or
 * destruction drops them. A missing bus or any thrown failure is logged at most once per plugin
 * and leaves the controls off.
 */
#include "mpris/mpris_plugin.h"

#include "log/log.h"

#include <dlfcn.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <stdexcept>

namespace mpris {
namespace {

auto logger() { return logging::get("MPRIS"); }

}  // namespace

std::optional<std::string> session_bus_from_environment() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address || !*address) return std::nullopt;
  return std::string(address);
}

std::unique_ptr<Controls> connect_through_module(const std::string& address) {
  Dl_info self{};
  // dladdr on this very function names the shared object that holds it, so the module is looked up
  // beside that file and not on the library search path.
  if (!::dladdr(reinterpret_cast<void*>(&connect_through_module), &self) || !self.dli_fname)
    throw std::runtime_error("cannot tell where libtolvex-core is");
  const auto path = std::filesystem::path(self.dli_fname).parent_path() / MODULE_FILE;
  // Never closed: a later start finds it loaded, and nothing of it is left running after a stop.
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  // RTLD_NOW resolves every symbol at load, so a module missing one fails here with dlerror's text
  // rather than later. RTLD_LOCAL keeps its symbols out of later lookups.
  if (!module) throw std::runtime_error(::dlerror());
  using Entry = Controls* (*)(const std::string&);
  const auto entry = reinterpret_cast<Entry>(::dlsym(module, MODULE_ENTRY));
  if (!entry) throw std::runtime_error(::dlerror());
  // The entry hands back a raw pointer, and ownership of it passes to the caller here.
  return std::unique_ptr<Controls>(entry(address));
}

MprisPlugin::MprisPlugin(std::function<std::optional<std::string>()> session_address, Connect connect)
    : session_address_(std::move(session_address)), connect_(std::move(connect)) {}

MprisPlugin::~MprisPlugin() { stop(); }

void MprisPlugin::start() {
  // Already connected, so a repeated start changes nothing.
  if (session_) return;
  const auto address = session_address_();
  if (!address) {
    say_off("no session bus");
    return;
  }
  try {
    session_ = connect_(*address);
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
