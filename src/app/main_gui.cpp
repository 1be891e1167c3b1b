// tolvex: the media receiver in the desktop's tray.

#include "app/entry.h"
#include "app/gui.h"
#include "app/lang.h"
#include "app/options.h"
#include "bus/service_bus.h"
#include "log/log.h"
#include "utils/instance_lock.h"

#include <cstdio>
#include <exception>

int main(int argc, char** argv) {
  ignore_broken_pipes();
  if (const auto status = take_command_line("tolvex", argc, argv)) return *status;
  try {
    // A second copy on the same configuration would be a second receiver with the same identity.
    const auto lock = utils::InstanceLock::acquire(utils::instance_lock_path());
    if (!lock) {
      std::puts("Tolvex is already running.");
      return 0;
    }
    bus::ServiceBus::set_command_line(argc, argv);
    clear_env();
    const auto lang = app::get_lang();
    set_mpv_default_path();
    return gui(nullptr, nullptr, lang);
  } catch (const std::exception& e) {
    logging::get("Tolvex")->critical("Tolvex cannot start: {}", e.what());
    return 1;
  }
}
