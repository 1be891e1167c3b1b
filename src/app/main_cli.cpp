// tolvex-cli: the media receiver without a tray.

#include "app/entry.h"
#include "app/options.h"
#include "bus/service_bus.h"
#include "log/log.h"
#include "utils/setting.h"

#include <cstdio>
#include <exception>

int main(int argc, char** argv) {
  ignore_broken_pipes();
  const char* program = "tolvex-cli";
  const auto parsed = parse_command_line(program, argc, argv, [] { return Setting::get_version(); });
  if (!parsed.options) {
    std::fputs(parsed.out.c_str(), stdout);
    std::fputs(parsed.err.c_str(), stderr);
    return parsed.exit_status;
  }
  try {
    apply_options(*parsed.options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", program, e.what());
    return 2;
  }
  bus::ServiceBus::set_command_line(argc, argv);
  clear_env();
  try {
    return cli() ? 0 : 1;
  } catch (const std::exception& e) {
    logging::get("Tolvex")->critical("Tolvex cannot start: {}", e.what());
    return 1;
  }
}
