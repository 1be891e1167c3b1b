/*
 * Builds the two read-only JSON answers of the settings page. It lists the system's interfaces and
 * asks the bus for the current player settings. ordered_json keeps keys in insertion order, so
 * each object's fields come out in the order they are set here.
 */
#include "protocol/settings_answers.h"

#include "bus/bus_helpers.h"
#include "bus/service_bus.h"
#include "log/log.h"
#include "utils/interface_list.h"

namespace protocol {

using ordered_json = nlohmann::ordered_json;

// Entries follow the order of list_interfaces. With no interfaces the answer is {"interfaces":
// []}.
ordered_json interfaces_answer() {
  ordered_json list = ordered_json::array();
  for (const auto& info : list_interfaces()) {
    ordered_json addresses = ordered_json::array();
    for (const auto& pair : info.addresses) {
      ordered_json address;
      address["address"] = pair.address;
      address["netmask"] = pair.netmask;
      addresses.push_back(address);
    }
    ordered_json entry;
    entry["name"] = info.name;
    entry["addresses"] = addresses;
    entry["gateway"] = info.gateway;
    entry["served"] = info.served;
    list.push_back(entry);
  }
  ordered_json answer;
  answer["interfaces"] = list;
  return answer;
}

ordered_json player_settings_answer() {
  ordered_json answer;
  const auto described = bus_publish("get_player_settings", ordered_json::array());
  // Only a JSON array is passed on. No answer, another type or a JSON object is logged with its
  // type name and replaced by an empty array, so the page always gets a list.
  if (const auto* settings = std::any_cast<ordered_json>(&described); settings && settings->is_array()) {
    answer["settings"] = *settings;
  } else {
    logging::get("Protocol")->error("get_player_settings answered {}", bus::type_name(described.type()));
    answer["settings"] = ordered_json::array();
  }
  return answer;
}

}  // namespace protocol
