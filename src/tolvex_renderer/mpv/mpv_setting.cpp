/*
 * Reads the player settings from the settings store and builds the tray's "Player Settings" menu
 * block, whose click handlers write the changed setting back to the store and then ask the app to
 * reload the player over the global bus. The public constructor loads the store and reads the
 * settings once, then hands them to the private one. build_menu marks its items from those
 * construction-time values and keeps the items it built, so the handlers can change sibling
 * checks. The hardware entry is a two-choice group only on macOS when more than one display
 * adapter is reported; elsewhere it is a single toggle.
 */
#include "tolvex_renderer/mpv/mpv_setting.h"

#include "bus/service_bus.h"
#include "log/log.h"
#include "tolvex_renderer/mpv/player_choices.h"
#include "utils/setting.h"

#include <nlohmann/json.hpp>

namespace mpv {
namespace {

namespace SP = SettingProperty;

std::shared_ptr<spdlog::logger> logger() { return logging::get("MPVRenderer"); }

// The handlers read each group child's data as its int position in the group; std::any_cast throws
// std::bad_any_cast if the data holds another type.
int index_of(const MenuItem& item) { return std::any_cast<int>(item.data); }

// Checks the child at index and unchecks every other one; an index past the end unchecks them all,
// and null groups or children are skipped.
void check_only(const MenuEntry& group, size_t index) {
  if (!group) return;
  const auto children = group->items();
  for (size_t i = 0; i < children.size(); ++i) {
    if (children[i]) children[i]->set_checked(i == index);
  }
}

}  // namespace

PlayerSettings read_player_settings() {
  PlayerSettings s;
  s.hw = Setting::get_int(SP::PlayerHW, SP::PlayerHW_Enable);
  s.size = Setting::get_int(SP::PlayerSize, SP::PlayerSize_Normal);
  s.position = Setting::get_int(SP::PlayerPosition, SP::PlayerPosition_RightTop);
  s.ontop = Setting::get_int(SP::PlayerOntop, SP::PlayerOntop_True);
  return s;
}

long long read_default_volume() {
  return Setting::get_int(SP::PlayerDefaultVolume, SP::PlayerDefaultVolume_Default);
}

// The comma expression runs Setting::load() first, so read_player_settings sees the freshly loaded
// store.
MPVRendererSetting::MPVRendererSetting(renderer::Translate lang, Platform platform, Shell shell)
    : MPVRendererSetting(std::move(lang), platform, std::move(shell), (Setting::load(), read_player_settings())) {}

MPVRendererSetting::MPVRendererSetting(renderer::Translate lang, Platform platform, Shell shell,
                                       const PlayerSettings& read)
    : setting_player_size(read.size),
      setting_player_position(read.position),
      setting_player_hw(read.hw),
      setting_player_ontop(read.ontop),
      lang(std::move(lang)),
      platform(platform),
      shell(shell ? std::move(shell) : Shell(&Setting::system_shell)) {}

// If the provider is already gone when an item is clicked, the click does nothing.
MenuItem::Callback MPVRendererSetting::handler(void (MPVRendererSetting::*method)(MenuItem&)) {
  // The tray may keep the items after the renderer (and this provider) is gone.
  return [weak = weak_from_this(), method](MenuItem& item) {
    if (auto self = weak.lock()) ((*self).*method)(item);
  };
}

bool MPVRendererSetting::has_dedicated_gpu() const {
  if (platform != Platform::Darwin) return false;
  bool dedicated = false;
  try {
    // Any failure (a non-zero exit, JSON that will not parse, a missing SPDisplaysDataType key)
    // leaves the result false and is logged.
    const auto [status, output] = shell({"system_profiler", "-json", "-timeout", "10", "SPDisplaysDataType"});
    if (status != 0) return false;
    const auto gpus = nlohmann::json::parse(output).at("SPDisplaysDataType");
    // More than one adapter counts as dedicated; for example, a list of two entries gives true and
    // a list of one gives false.
    dedicated = gpus.is_array() && gpus.size() > 1;
    logger()->error("GPU list:");
    for (const auto& gpu : gpus) logger()->error("GPU:{}", gpu.value("sppci_model", std::string()));
  } catch (const std::exception& e) {
    logger()->error("Error get gpu info");
    logger()->debug("{}", e.what());
  }
  return dedicated;
}

Menu MPVRendererSetting::build_menu() {
  const auto item = [this](const std::string& text, MenuItem::Callback callback = nullptr,
                           std::optional<Menu> children = std::nullopt) {
    return std::make_shared<MenuItem>(lang(text), std::move(callback), std::nullopt, true, std::move(children),
                                      std::any(), std::nullopt, platform);
  };
  // Translates each title and builds one checkable group that shares one callback.
  const auto group = [this](const auto& titles, const MenuItem::Callback& callback) {
    std::vector<std::string> translated;
    for (const char* t : titles) translated.push_back(lang(t));
    return MenuItem::build_menu_item_group(translated, callback, platform);
  };

  auto position = item(PlayerPositionTitle, nullptr,
                       group(PlayerPositionNames, handler(&MPVRendererSetting::on_renderer_position_clicked)));
  auto size = item(PlayerSizeTitle, nullptr,
                   group(PlayerSizeNames, handler(&MPVRendererSetting::on_renderer_size_clicked)));
  auto ontop = item(PlayerOntopTitle, handler(&MPVRendererSetting::on_renderer_ontop_clicked));

  MenuEntry hw;
  if (has_dedicated_gpu()) {
    hw = item(PlayerHWTitle, nullptr,
              group(std::array{PlayerHWTitle, PlayerHWForceTitle},
                    handler(&MPVRendererSetting::on_renderer_hw_clicked)));
    const auto children = hw->items();
    // With hardware decoding disabled, the force choice is greyed out and neither choice is
    // checked; otherwise the first choice is checked, and force is checked only for
    // PlayerHW_Force.
    if (setting_player_hw == SP::PlayerHW_Disable) {
      children[1]->set_enabled(false);
    } else {
      children[0]->set_checked(true);
    }
    children[1]->set_checked(setting_player_hw == SP::PlayerHW_Force);
  } else {
    hw = item(PlayerHWTitle, handler(&MPVRendererSetting::on_renderer_hw_toggled));
    hw->set_checked(setting_player_hw != SP::PlayerHW_Disable);
  }

  // A value outside the menu's range (an edited file) marks nothing.
  if (setting_player_position >= 0) check_only(position, static_cast<size_t>(setting_player_position));
  if (setting_player_size >= 0) check_only(size, static_cast<size_t>(setting_player_size));
  ontop->set_checked(setting_player_ontop == SP::PlayerOntop_True);

  auto heading = item(PlayerSettingsTitle);
  // The heading is disabled, so it works only as a label.
  heading->set_enabled(false);

  // Kept so the handlers can update the checks of sibling items.
  playerPositionItem = position;
  playerSizeItem = size;
  playerHWItem = hw;
  playerOntopItem = ontop;
  return {heading, position, size, hw, ontop};
}

nlohmann::ordered_json MPVRendererSetting::describe() const { return describe_player_settings(); }

void MPVRendererSetting::on_renderer_ontop_clicked(MenuItem& item) {
  // value_or(false) treats an item with no check state as unchecked, so its first click checks it.
  item.set_checked(!item.checked().value_or(false));
  Setting::set(SP::PlayerOntop, *item.checked() ? SP::PlayerOntop_True : SP::PlayerOntop_False);
  reloadPlayer();
}

void MPVRendererSetting::on_renderer_position_clicked(MenuItem& item) {
  // Unchecks the siblings first, so only the clicked position stays checked.
  check_only(playerPositionItem, static_cast<size_t>(index_of(item)));
  item.set_checked(true);
  Setting::set(SP::PlayerPosition, index_of(item));
  reloadPlayer();
}

void MPVRendererSetting::on_renderer_size_clicked(MenuItem& item) {
  check_only(playerSizeItem, static_cast<size_t>(index_of(item)));
  item.set_checked(true);
  Setting::set(SP::PlayerSize, index_of(item));
  // The Auto size also moves the position to Center, both in the menu and in the store, which
  // matches the "also" entry in describe_player_settings.
  if (index_of(item) == SP::PlayerSize_Auto) {
    check_only(playerPositionItem, SP::PlayerPosition_Center);
    Setting::set(SP::PlayerPosition, SP::PlayerPosition_Center);
  }
  reloadPlayer();
}

void MPVRendererSetting::on_renderer_hw_toggled(MenuItem& item) {
  item.set_checked(!item.checked().value_or(false));
  Setting::set(SP::PlayerHW, *item.checked() ? SP::PlayerHW_Enable : SP::PlayerHW_Disable);
  reloadPlayer();
}

void MPVRendererSetting::on_renderer_hw_clicked(MenuItem& item) {
  item.set_checked(!item.checked().value_or(false));
  const bool now_checked = *item.checked();
  // Child 0 is hardware decoding itself: turning it off unchecks and greys out the force choice,
  // and turning it on enables force again. Child 1 is force: checking it stores Force, and
  // unchecking it falls back to Enable.
  if (index_of(item) == 0) {
    MenuEntry force = playerHWItem ? playerHWItem->items().at(1) : nullptr;
    Setting::set(SP::PlayerHW, now_checked ? SP::PlayerHW_Enable : SP::PlayerHW_Disable);
    if (force) {
      if (!now_checked) force->set_checked(false);
      force->set_enabled(now_checked);
    }
  } else {
    Setting::set(SP::PlayerHW, now_checked ? SP::PlayerHW_Force : SP::PlayerHW_Enable);
  }
  reloadPlayer();
}

// Publishes a silent "please wait" notice and then the reload_renderer request. The store has
// already been written by then.
void MPVRendererSetting::reloadPlayer() {
  auto& bus = bus::global();
  bus.publish("app_notify", bus::args(lang("Reload Player"), lang("please wait")), {{"sound", false}});
  bus.publish("reload_renderer");
}

}  // namespace mpv
