#include "bus/service_bus.h"
#include "log/log.h"
#include "utils/setting.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// Replaces this process by a fresh start of its own executable with the cleaned environment and
// the options it was started with (a run-only name, port or configuration directory lasts across
// a restart); returns only when that fails.
void replace_process() {
  const std::string program = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<std::string> env_entries;
  for (const auto& [name, value] : Setting::get_system_env()) env_entries.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env_entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  const auto started = bus::ServiceBus::started_command_line();
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (std::size_t i = 1; i < started.size(); ++i) argv.push_back(const_cast<char*>(started[i].c_str()));
  argv.push_back(nullptr);
  logging::get("Utils")->warn("Restarting {}", program);
  ::execve(program.c_str(), argv.data(), envp.data());
  logging::get("Utils")->error("Cannot restart {}: {}", program, std::strerror(errno));
}

}  // namespace

bool Setting::is_service_running() {
  const auto state = bus::global().state();
  return state == bus::BusState::STARTING || state == bus::BusState::STARTED;
}

void Setting::stop_service() { bus::global().exit_when_started(); }

// The exit and the image replacement both run on the bus's thread: a restart asked for on an
// HTTP request thread must not stop the HTTP server from inside one of its own workers, and
// the service thread's block() waits until the new image has taken over (or the replacement
// failed and the program may end).
void Setting::restart() {
  if (utils::current_platform() != Platform::Others) {
    bus::global().restart();
    return;
  }
  bus::global().request_exit(replace_process);
}
