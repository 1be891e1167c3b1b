#pragma once
// The read-only answers the settings page needs beside the settings map: the system's network
// interfaces and the current renderer's player settings.

#include <nlohmann/json.hpp>

namespace protocol {

// "interfaces": each IPv4 interface with its addresses, gateway route and whether it is served.
nlohmann::ordered_json interfaces_answer();

// "settings": what the current renderer describes on get_player_settings; none when nobody
// answers.
nlohmann::ordered_json player_settings_answer();

}  // namespace protocol
