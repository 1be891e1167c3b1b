#pragma once
// How many threads of this test process carry a given name, read from /proc, so tests can see
// threads come and go without reaching into the code that owns them.

#include <dirent.h>

#include <fstream>
#include <string>

namespace test_support {

inline int threads_named(const std::string& name) {
  int count = 0;
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return 0;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string line;
    std::getline(comm, line);
    if (line == name) ++count;
  }
  ::closedir(dir);
  return count;
}

}  // namespace test_support
