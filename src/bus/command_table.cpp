/*
 * Keeps commands in a std::map keyed by name, so names() comes out sorted and add replaces a
 * command of the same name.
 */
#include "bus/command_table.h"

#include <stdexcept>

namespace bus {

void CommandTable::add(const std::string& name, Callback callback) { commands_[name] = std::move(callback); }

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> names;
  names.reserve(commands_.size());
  for (const auto& entry : commands_) names.push_back(entry.first);
  return names;
}

const Callback& CommandTable::find(const std::string& name) const {
  auto it = commands_.find(name);
  // An unknown name throws instead of inserting an empty callback, as operator[] would.
  if (it == commands_.end()) throw std::out_of_range("no command " + name);
  return it->second;
}

}  // namespace bus
