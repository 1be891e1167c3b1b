#pragma once
// A process environment as a name-to-value map, so that what a child program gets can be built
// and checked as a value.

#include <map>
#include <string>

using Environment = std::map<std::string, std::string>;

// The environment of this process.
Environment current_environment();

// The environment a child program gets: LD_LIBRARY_PATH restored from LD_LIBRARY_PATH_ORIG.
Environment clean_child_env(Environment env);
