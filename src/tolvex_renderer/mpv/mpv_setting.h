#pragma once
// The player's settings keys, stored in the settings file beside the core keys, and the
// "Player Settings" block of the tray's settings menu that changes them and reloads the player.

#include "gui/menu_item.h"
#include "renderer/renderer.h"
#include "utils/platform.h"
#include "utils/setting_property.h"

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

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
}  // namespace SettingProperty

// The four choices that shape the player window, as one launch reads them.
struct PlayerSettings {
  long long hw = SettingProperty::PlayerHW_Enable;
  long long size = SettingProperty::PlayerSize_Normal;
  long long position = SettingProperty::PlayerPosition_RightTop;
  long long ontop = SettingProperty::PlayerOntop_True;
};

// Reads them from the settings store; a stored value of the wrong kind reads as its default.
PlayerSettings read_player_settings();
long long read_default_volume();

class MPVRendererSetting : public renderer::RendererSetting,
                           public std::enable_shared_from_this<MPVRendererSetting> {
 public:
  // Runs a program and returns its exit status and trimmed output (the settings store's
  // system_shell); used for the graphics check on macOS.
  using Shell = std::function<std::pair<int, std::string>(const std::vector<std::string>&)>;

  explicit MPVRendererSetting(renderer::Translate lang = renderer::identity,
                              Platform platform = utils::current_platform(), Shell shell = nullptr);

  // The heading and the position, size, hardware and ontop items; must be owned by a
  // shared_ptr, since the items call back through a weak reference.
  Menu build_menu() override;

  void on_renderer_position_clicked(MenuItem& item);
  void on_renderer_size_clicked(MenuItem& item);
  void on_renderer_ontop_clicked(MenuItem& item);
  void on_renderer_hw_toggled(MenuItem& item);
  void on_renderer_hw_clicked(MenuItem& item);
  void reloadPlayer();

  // The items of the last menu built.
  MenuEntry playerPositionItem;
  MenuEntry playerSizeItem;
  MenuEntry playerHWItem;
  MenuEntry playerOntopItem;

  // As read at construction; the handlers change the stored settings, not these.
  const long long setting_player_size;
  const long long setting_player_position;
  const long long setting_player_hw;
  const long long setting_player_ontop;

 private:
  MPVRendererSetting(renderer::Translate lang, Platform platform, Shell shell, const PlayerSettings& read);
  bool has_dedicated_gpu() const;
  MenuItem::Callback handler(void (MPVRendererSetting::*method)(MenuItem&));

  renderer::Translate lang;
  Platform platform;
  Shell shell;
};

}  // namespace mpv
