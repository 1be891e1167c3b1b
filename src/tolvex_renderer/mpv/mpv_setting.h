#pragma once
// The "Player Settings" block of the tray's settings menu, which changes the player's settings
// and reloads the player, and the reading of those settings from the store.

#include "gui/menu_item.h"
#include "renderer/renderer.h"
#include "tolvex_renderer/mpv/player_settings.h"
#include "utils/platform.h"

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace mpv {

// The player settings from the settings store; a stored value of the wrong kind reads as its default.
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
  nlohmann::ordered_json describe() const override;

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
