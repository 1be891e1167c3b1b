// tolvex-cli: the media receiver without a tray.

#include "app/entry.h"
#include "bus/service_bus.h"
#include "log/log.h"

#include <exception>

int main(int argc, char** argv) {
  ignore_broken_pipes();
  bus::ServiceBus::set_command_line(argc, argv);
  clear_env();
  try {
    cli();
  } catch (const std::exception& e) {
    logging::get("Tolvex")->critical("Tolvex cannot start: {}", e.what());
    return 1;
  }
  return 0;
}
