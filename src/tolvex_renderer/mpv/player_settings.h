#pragma once
// The player's settings keys, stored in the settings file beside the core keys, and the four
// choices that shape the player window as one launch reads them.

#include "utils/setting_property.h"

namespace mpv {

namespace SettingProperty {
inline constexpr SettingKey PlayerHW{"PlayerHW", 100};
inline constexpr SettingKey PlayerSize{"PlayerSize", 200};
inline constexpr SettingKey PlayerPosition{"PlayerPosition", 300};
inline constexpr SettingKey PlayerOntop{"PlayerOntop", 400};
inline constexpr SettingKey PlayerDefaultVolume{"PlayerDefaultVolume", 500};

inline constexpr int PlayerHW_Disable = 0;
inline constexpr int PlayerHW_Enable = 1;
inline constexpr int PlayerHW_Force = 2;

inline constexpr int PlayerSize_Small = 0;
inline constexpr int PlayerSize_Normal = 1;
inline constexpr int PlayerSize_Large = 2;
inline constexpr int PlayerSize_Auto = 3;
inline constexpr int PlayerSize_FullScreen = 4;

inline constexpr int PlayerPosition_LeftTop = 0;
inline constexpr int PlayerPosition_LeftBottom = 1;
inline constexpr int PlayerPosition_RightTop = 2;
inline constexpr int PlayerPosition_RightBottom = 3;
inline constexpr int PlayerPosition_Center = 4;

inline constexpr int PlayerOntop_False = 0;
inline constexpr int PlayerOntop_True = 1;

inline constexpr int PlayerDefaultVolume_Default = 100;
}  // namespace SettingProperty

// The four choices that shape the player window, as one launch reads them.
struct PlayerSettings {
  long long hw = SettingProperty::PlayerHW_Enable;
  long long size = SettingProperty::PlayerSize_Normal;
  long long position = SettingProperty::PlayerPosition_RightTop;
  long long ontop = SettingProperty::PlayerOntop_True;
};

}  // namespace mpv
