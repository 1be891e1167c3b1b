// tolvex-cli: the media receiver without a tray.

#include "app/entry.h"
#include "app/options.h"
#include "bus/service_bus.h"
#include "log/log.h"

#include <exception>

// The command line is recorded for restart before clear_env runs; cli() returning false, or a
// std::exception caught below, ends the run with status 1.
int main(int argc, char** argv) {
  ignore_broken_pipes();
  if (const auto status = take_command_line("tolvex-cli", argc, argv)) return *status;
  bus::ServiceBus::set_command_line(argc, argv);
  clear_env();
  try {
    return cli() ? 0 : 1;
  } catch (const std::exception& e) {
    logging::get("Tolvex")->critical("Tolvex cannot start: {}", e.what());
    return 1;
  }
}
