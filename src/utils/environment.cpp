/*
 * Reads this process's environment into a map, and builds a child's copy in which LD_LIBRARY_PATH
 * is restored from LD_LIBRARY_PATH_ORIG or else removed.
 */
#include "utils/environment.h"

#include <string_view>

extern char** environ;

Environment current_environment() {
  Environment env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    // When a name repeats, emplace keeps its first entry.
    env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

Environment clean_child_env(Environment env) {
  auto orig = env.find("LD_LIBRARY_PATH_ORIG");
  if (orig != env.end()) {
    env["LD_LIBRARY_PATH"] = orig->second;
  } else {
    env.erase("LD_LIBRARY_PATH");
  }
  return env;
}
