#pragma once
// Every IPv4 interface of the system with its addresses, whether a gateway route runs through
// it and whether the program serves it, for the settings page's network section.

#include "utils/setting.h"

#include <string>
#include <vector>

// One IPv4 address of one interface, as the system enumerates them.
struct InterfaceAddress {
  std::string name;
  AddressPair address;
};

struct InterfaceInfo {
  std::string name;
  std::vector<AddressPair> addresses;
  bool gateway = false;
  bool served = false;
  bool operator==(const InterfaceInfo&) const = default;
};

// Groups the addresses by interface in the order the system gave them, and marks an interface
// served by the same rule that chooses the served addresses (choose_interfaces).
std::vector<InterfaceInfo> describe_interfaces(const std::vector<InterfaceAddress>& system,
                                               const std::vector<std::string>& gateway_interfaces,
                                               const std::vector<std::string>& additional,
                                               const std::vector<std::string>& blocked);

// The same for this machine as it is now, with the lists of the settings store.
std::vector<InterfaceInfo> list_interfaces();

// Every IPv4 address entry that has an address and a netmask.
std::vector<InterfaceAddress> system_ipv4_addresses();

// The interfaces of every IPv4 route through a gateway, default or not.
std::vector<std::string> gateway_interfaces();
