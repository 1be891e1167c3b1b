/*
 * Switches off each named logger so fuzz runs print nothing.
 */
#include "fuzz_support.h"

#include "log/log.h"

namespace fuzz {

void quiet(std::initializer_list<const char*> loggers) {
  for (const char* name : loggers) logging::get(name)->set_level(spdlog::level::off);
}

}  // namespace fuzz
