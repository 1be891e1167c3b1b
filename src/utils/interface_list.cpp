/*
 * Builds the settings page's interface list: system address entries are grouped by interface name,
 * and each interface is flagged for a gateway route and for being served, with interfaces given on
 * the command line overriding the stored lists.
 */
#include "utils/interface_list.h"

#include <algorithm>

std::vector<InterfaceInfo> describe_interfaces(const std::vector<InterfaceAddress>& system,
                                               const std::vector<std::string>& gateway_interfaces,
                                               const std::vector<std::string>& additional,
                                               const std::vector<std::string>& blocked) {
  const auto served = choose_interfaces(additional, gateway_interfaces, blocked);
  const auto contains = [](const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  std::vector<InterfaceInfo> out;
  for (const auto& entry : system) {
    // A linear search keeps interfaces in first-seen order; entries eth0, wlan0, eth0 give two
    // interfaces, eth0 first with both of its addresses.
    auto it = std::find_if(out.begin(), out.end(), [&](const InterfaceInfo& i) { return i.name == entry.name; });
    if (it == out.end()) {
      it = out.insert(out.end(),
                      {entry.name, {}, contains(gateway_interfaces, entry.name), contains(served, entry.name)});
    }
    // An address pair repeated on the same interface is listed once.
    if (std::find(it->addresses.begin(), it->addresses.end(), entry.address) == it->addresses.end()) {
      it->addresses.push_back(entry.address);
    }
  }
  return out;
}

std::vector<InterfaceInfo> list_interfaces() {
  auto listed = describe_interfaces(system_ipv4_addresses(), gateway_interfaces(),
                                    Setting::get_string_list(SettingProperty::Additional_Interfaces),
                                    Setting::get_string_list(SettingProperty::Blocked_Interfaces));
  // Interfaces named on the command line are the ones served in this run, whatever the lists say.
  if (const auto run = Setting::run_overrides().interfaces) {
    // Overwrites the served flag on every interface, so only the interfaces named for this run
    // count as served.
    for (auto& info : listed) info.served = std::find(run->begin(), run->end(), info.name) != run->end();
  }
  return listed;
}
