#include "utils/setting.h"

#include "bus/service_bus.h"
#include "log/log.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>

bool Setting::is_service_running() {
  const auto state = bus::global().state();
  return state == bus::BusState::STARTING || state == bus::BusState::STARTED;
}

void Setting::stop_service() {
  auto& bus = bus::global();
  auto state = bus.state();
  if (state == bus::BusState::STOPPED || state == bus::BusState::STOPPING || state == bus::BusState::EXITING) return;
  while (bus.state() == bus::BusState::STARTING) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  if (bus.state() == bus::BusState::STARTED) bus.exit();
}

void Setting::restart() {
  if (utils::current_platform() != Platform::Others) {
    bus::global().restart();
    return;
  }
  // The thread that runs the service returns from block() once the bus exits; it must not end
  // the program before the new image takes over.
  bus::global().set_restart_pending(true);
  stop_service();
  const std::string program = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<std::string> env_entries;
  for (const auto& [name, value] : get_system_env()) env_entries.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env_entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(program.c_str()), nullptr};
  logging::get("Utils")->warn("Restarting {}", program);
  ::execve(program.c_str(), argv, envp.data());
  const int error = errno;
  bus::global().set_restart_pending(false);
  throw std::system_error(error, std::generic_category(), "cannot restart " + program);
}
