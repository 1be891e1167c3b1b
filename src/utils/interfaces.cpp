/*
 * Works out which IPv4 addresses the service answers on. It picks interface names from the
 * settings lists, the interfaces that carry a gateway route in /proc/net/route and any run-only
 * choice, then keeps the addresses getifaddrs reports for those names. The last result is held
 * under a mutex so that is_ip_changed can compare each new computation with the one before. get_ip
 * refreshes that memory and current_ip leaves it alone.
 */
#include "utils/setting.h"

#include "log/log.h"
#include "utils/interface_list.h"
#include "utils/text.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/route.h>
#include <netinet/in.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <sstream>
#include <system_error>

namespace {

// Guards last_ip; get_ip and is_ip_changed both compute and store the new set while holding it, so
// a comparison never interleaves with a refresh.
std::mutex last_ip_mutex;
// Empty until the first get_ip or is_ip_changed, which is why the first is_ip_changed reports a
// change.
std::optional<AddressSet> last_ip;

}  // namespace

// From /proc/net/route.
std::vector<std::string> gateway_interfaces() {
  std::vector<std::string> names;
  std::istringstream routes;
  try {
    routes.str(utils::read_file("/proc/net/route"));
  } catch (const std::system_error&) {
    // An unreadable route table gives no gateway interfaces rather than an error.
    return names;
  }
  std::string line;
  std::getline(routes, line);  // header
  while (std::getline(routes, line)) {
    std::istringstream fields(line);
    std::string iface, destination, gateway;
    unsigned flags = 0;
    // Columns are Iface, Destination, Gateway, Flags, and the flags column is hexadecimal, so a
    // field of 0003 has the RTF_GATEWAY bit (0x2) set; a line that does not parse is skipped.
    if (!(fields >> iface >> destination >> gateway >> std::hex >> flags)) continue;
    // An interface with several gateway routes is listed once, in the order first seen.
    if ((flags & RTF_GATEWAY) && std::find(names.begin(), names.end(), iface) == names.end()) {
      names.push_back(iface);
    }
  }
  return names;
}

namespace {

std::string dotted(const sockaddr* address) {
  // Zeroed so that a failed conversion returns an empty text.
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof(text));
  return text;
}

}  // namespace

std::vector<InterfaceAddress> system_ipv4_addresses() {
  std::vector<InterfaceAddress> result;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return result;
  for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    // Entries without an address or netmask, and non-IPv4 families, are skipped; an interface with
    // several IPv4 addresses gives one entry per address.
    if (!entry->ifa_addr || !entry->ifa_netmask || entry->ifa_addr->sa_family != AF_INET) continue;
    result.push_back({entry->ifa_name, {dotted(entry->ifa_addr), dotted(entry->ifa_netmask)}});
  }
  ::freeifaddrs(list);
  return result;
}

namespace {

AddressSet addresses_of(const std::vector<std::string>& names) {
  AddressSet result;
  for (const auto& entry : system_ipv4_addresses()) {
    if (std::find(names.begin(), names.end(), entry.name) != names.end()) result.insert(entry.address);
  }
  return result;
}

std::string describe(const AddressSet& set) {
  std::string text;
  for (const auto& pair : set) text += (text.empty() ? "" : ", ") + pair.address + "/" + pair.netmask;
  return "{" + text + "}";
}

AddressSet compute_ip() {
  const auto chosen = Setting::run_overrides().interfaces;
  // A run-only interface list replaces the computed choice outright, even when that list is empty.
  const auto names = chosen ? *chosen : choose_interfaces(Setting::get_string_list(SettingProperty::Additional_Interfaces),
                                       gateway_interfaces(),
                                       Setting::get_string_list(SettingProperty::Blocked_Interfaces));
  std::string joined;
  for (const auto& n : names) joined += (joined.empty() ? "" : ", ") + n;
  logging::get("Utils")->debug("interfaces: [{}]", joined);
  return addresses_of(names);
}

}  // namespace

std::vector<std::string> choose_interfaces(const std::vector<std::string>& additional,
                                           const std::vector<std::string>& gateway_interfaces,
                                           const std::vector<std::string>& blocked) {
  // Additional names come first, then gateway ones, without repeats; blocked names are removed
  // last, so a block wins even over an additional name: additional [eth1], gateway [eth0, eth1],
  // blocked [eth0] gives [eth1].
  std::vector<std::string> names;
  auto add = [&](const std::string& name) {
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  };
  for (const auto& n : additional) add(n);
  for (const auto& n : gateway_interfaces) add(n);
  std::erase_if(names, [&](const std::string& n) { return std::find(blocked.begin(), blocked.end(), n) != blocked.end(); });
  return names;
}

AddressSet Setting::get_ip() {
  std::lock_guard lock(last_ip_mutex);
  last_ip = compute_ip();
  logging::get("Utils")->debug("ip: {}", describe(*last_ip));
  return *last_ip;
}

// Takes no lock and does not touch last_ip.
AddressSet Setting::current_ip() { return compute_ip(); }

bool Setting::is_ip_changed() {
  std::lock_guard lock(last_ip_mutex);
  const auto previous = last_ip;
  last_ip = compute_ip();
  // A change is reported when there was no earlier set or the two sets differ.
  return !previous || *previous != *last_ip;
}
