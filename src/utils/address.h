#pragma once
// An interface's IPv4 address and netmask in dotted-decimal text, and a set of them: what the
// interface selection finds and what SSDP and the callback check serve.

#include <set>
#include <string>

struct AddressPair {
  std::string address;
  std::string netmask;
  auto operator<=>(const AddressPair&) const = default;
};
using AddressSet = std::set<AddressPair>;
