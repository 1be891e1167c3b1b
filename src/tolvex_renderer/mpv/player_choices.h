#pragma once
// The texts of the player's settings, by value, from which both the tray's "Player Settings"
// menu and the settings page's player section are built, so that the two always agree.

#include "utils/translatable.h"

#include <array>
#include <nlohmann/json.hpp>

namespace mpv {

inline constexpr const char* PlayerSettingsTitle = N_("Player Settings");
inline constexpr const char* PlayerPositionTitle = N_("Player Position");
inline constexpr std::array<const char*, 5> PlayerPositionNames = {N_("LeftTop"), N_("LeftBottom"), N_("RightTop"),
                                                                   N_("RightBottom"), N_("Center")};
inline constexpr const char* PlayerSizeTitle = N_("Player Size");
inline constexpr std::array<const char*, 5> PlayerSizeNames = {N_("Small"), N_("Normal"), N_("Large"), N_("Auto"),
                                                               N_("Fullscreen")};
inline constexpr const char* PlayerHWTitle = N_("Hardware Decode");
inline constexpr const char* PlayerHWForceTitle = N_("Force Dedicated GPU");
inline constexpr const char* PlayerOntopTitle = N_("Player Ontop");
// The default volume has no menu entry; the settings page shows it.
inline constexpr const char* PlayerDefaultVolumeTitle = N_("Default Volume");

// The player's keys in the menu's order, then the default volume: key, title, kind ("choice",
// "switch" or "range"), default, and the choices, switch values or range. Choosing the "Auto"
// size also sets the position to "Center", as the menu does ("also").
nlohmann::ordered_json describe_player_settings();

}  // namespace mpv
