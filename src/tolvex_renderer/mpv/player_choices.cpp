/*
 * Describes the player settings as an ordered JSON array that a settings UI can render. Each entry
 * has a key, a title, a kind and a default. Position and size add their five choices, the two
 * switches add their stored off and on values, and the default volume adds a 0 to 100 range.
 * Defaults come from a default-constructed PlayerSettings, except the volume, which uses
 * PlayerDefaultVolume_Default.
 */
#include "tolvex_renderer/mpv/player_choices.h"

#include "tolvex_renderer/mpv/mpv_setting.h"

namespace mpv {
namespace {

namespace SP = SettingProperty;
using ordered_json = nlohmann::ordered_json;

ordered_json setting(SettingKey key, const char* title, const char* kind, long long fallback) {
  ordered_json out;
  out["key"] = std::string(key.name);
  out["title"] = title;
  out["kind"] = kind;
  out["default"] = fallback;
  return out;
}

// Each choice's value is its array index, 0 to 4, the same index the menu handlers store.
ordered_json choices(const std::array<const char*, 5>& names) {
  ordered_json out = ordered_json::array();
  for (size_t value = 0; value < names.size(); ++value) {
    ordered_json choice;
    choice["value"] = value;
    choice["title"] = names[value];
    out.push_back(choice);
  }
  return out;
}

// Records which stored values mean off and on, since the switches store setting constants rather
// than booleans.
ordered_json on_off(ordered_json described, int off, int on) {
  described["off"] = off;
  described["on"] = on;
  return described;
}

}  // namespace

ordered_json describe_player_settings() {
  const PlayerSettings defaults;
  auto position = setting(SP::PlayerPosition, PlayerPositionTitle, "choice", defaults.position);
  position["choices"] = choices(PlayerPositionNames);
  auto size = setting(SP::PlayerSize, PlayerSizeTitle, "choice", defaults.size);
  size["choices"] = choices(PlayerSizeNames);
  // Choosing Auto size also sets the position to Center, as on_renderer_size_clicked does.
  size["choices"][SP::PlayerSize_Auto]["also"][std::string(SP::PlayerPosition.name)] = SP::PlayerPosition_Center;
  auto volume = setting(SP::PlayerDefaultVolume, PlayerDefaultVolumeTitle, "range", SP::PlayerDefaultVolume_Default);
  volume["min"] = 0;
  volume["max"] = 100;
  return ordered_json::array({
      position,
      size,
      on_off(setting(SP::PlayerHW, PlayerHWTitle, "switch", defaults.hw), SP::PlayerHW_Disable, SP::PlayerHW_Enable),
      on_off(setting(SP::PlayerOntop, PlayerOntopTitle, "switch", defaults.ontop), SP::PlayerOntop_False,
             SP::PlayerOntop_True),
      volume,
  });
}

}  // namespace mpv
