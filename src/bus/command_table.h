#pragma once
// A component's commands by name, as its bus plugin puts them on channels of the same names:
// the protocol's "set_state_" setters and the renderer's "set_media_" commands.

#include "bus/values.h"

#include <map>
#include <string>
#include <vector>

namespace bus {

class CommandTable {
 public:
  // Adds the command, or replaces the one of that name.
  void add(const std::string& name, Callback callback);
  // Every name, sorted.
  std::vector<std::string> names() const;
  // The command of that name; throws std::out_of_range when there is none.
  const Callback& find(const std::string& name) const;

 private:
  std::map<std::string, Callback> commands_;
};

}  // namespace bus
