/*
 * Tests the player-settings menu that MPVRendererSetting builds. Each test uses make() to write a
 * settings file into a temporary config directory, then builds the provider with a translator that
 * prefixes "T:" and a stub shell. It then calls build_menu() and checks the check marks, the saved
 * settings file and the events the RecordingBus captured. Clicks are simulated with activate();
 * each change must be saved and followed by a translated notice and one reload_renderer. On
 * Darwin, the hardware-decode item becomes a two-child group only when the shell reports two GPUs,
 * and describe() must agree with the menu.
 */
#include "tolvex_renderer/mpv/mpv_setting.h"

#include "support/recording_bus.h"
#include "test_support.h"

#include <gtest/gtest.h>

namespace mpv {
namespace {

using json = nlohmann::json;

// Marking every translated text with "T:" keeps it apart from raw keys; describe() titles are
// untranslated, so tests pass them through this before comparing them with menu texts.
std::string translate(const std::string& text) { return "T:" + text; }

// Which children of a group are checked, as indices.
std::vector<int> checked(const MenuEntry& group) {
  std::vector<int> out;
  const auto children = group->items();
  for (size_t i = 0; i < children.size(); ++i) {
    // A child whose checked() is empty counts as unchecked, so a group with no marked child gives
    // an empty vector.
    if (children[i]->checked().value_or(false)) out.push_back(static_cast<int>(i));
  }
  return out;
}

class PlayerSettingsMenu : public testing::Test {
 protected:
  // Settings are written before construction because the provider reads them then. A null json
  // leaves no file, so defaults apply. Without a shell, refuse_shell is used, so any graphics
  // check on a non-macOS platform fails the test.
  std::shared_ptr<MPVRendererSetting> make(const json& settings, Platform platform = Platform::Others,
                                           MPVRendererSetting::Shell shell = nullptr) {
    test::use_settings_dir(dir.path(), settings);
    return std::make_shared<MPVRendererSetting>(translate, platform, shell ? shell : refuse_shell);
  }

  // Returning status 1 also means that, if called, the check reads as failed.
  static std::pair<int, std::string> refuse_shell(const std::vector<std::string>&) {
    ADD_FAILURE() << "no graphics check outside macOS";
    return {1, ""};
  }

  // The returned shell also asserts the exact system_profiler command, then answers with the given
  // status and output.
  static MPVRendererSetting::Shell gpus(int status, std::string output) {
    return [status, output](const std::vector<std::string>& command) {
      EXPECT_EQ(command, (std::vector<std::string>{"system_profiler", "-json", "-timeout", "10", "SPDisplaysDataType"}));
      return std::make_pair(status, output);
    };
  }

  test::TempDir dir;
  RecordingBus recorder{{"app_notify", "reload_renderer"}};
  // The expected record of one change: one translated notice, then one reload.
  const std::vector<std::string> reloaded = {"app_notify T:Reload Player, T:please wait (silent)", "reload_renderer"};
};

// Two display entries, the answer that makes Darwin offer the Force Dedicated GPU child.
const std::string kTwoGpus =
    R"({"SPDisplaysDataType": [{"sppci_model": "Intel UHD 630"}, {"sppci_model": "Radeon Pro 5500M"}]})";

TEST_F(PlayerSettingsMenu, DefaultsMarkRightTopNormalOntopAndHardwareDecode) {
  // With no settings file the defaults apply: position index 2 (RightTop), size index 1, and
  // hardware decode and on-top both checked.
  auto setting = make(nullptr);
  const Menu menu = setting->build_menu();
  // One disabled title row comes first, then the four setting items in a fixed order.
  ASSERT_EQ(menu.size(), 5u);
  EXPECT_EQ(menu[0]->text(), "T:Player Settings");
  EXPECT_FALSE(menu[0]->enabled());
  EXPECT_EQ(menu[1], setting->playerPositionItem);
  EXPECT_EQ(menu[2], setting->playerSizeItem);
  EXPECT_EQ(menu[3], setting->playerHWItem);
  EXPECT_EQ(menu[4], setting->playerOntopItem);

  std::vector<std::string> positions;
  for (const auto& child : setting->playerPositionItem->items()) positions.push_back(child->text());
  EXPECT_EQ(positions, (std::vector<std::string>{"T:LeftTop", "T:LeftBottom", "T:RightTop", "T:RightBottom", "T:Center"}));
  EXPECT_EQ(checked(setting->playerPositionItem), std::vector<int>{2});
  EXPECT_EQ(checked(setting->playerSizeItem), std::vector<int>{1});
  EXPECT_EQ(setting->playerSizeItem->items()[4]->text(), "T:Fullscreen");
  EXPECT_EQ(setting->playerHWItem->text(), "T:Hardware Decode");
  // On Platform::Others the shell is never asked, so hardware decode is a single toggle with no
  // children.
  EXPECT_FALSE(setting->playerHWItem->children);
  EXPECT_EQ(setting->playerHWItem->checked(), true);
  EXPECT_EQ(setting->playerOntopItem->checked(), true);
}

TEST_F(PlayerSettingsMenu, StoredValuesMarkTheirItemsAndWrongKindsReadAsDefaults) {
  // PlayerHW holds a string rather than a number, so it reads as the default (checked), while
  // PlayerOntop 0 unchecks its item.
  auto setting = make({{"PlayerPosition", 0}, {"PlayerSize", 4}, {"PlayerOntop", 0}, {"PlayerHW", "yes"}});
  setting->build_menu();
  EXPECT_EQ(checked(setting->playerPositionItem), std::vector<int>{0});
  EXPECT_EQ(checked(setting->playerSizeItem), std::vector<int>{4});
  EXPECT_NE(setting->playerOntopItem->checked(), true);
  EXPECT_EQ(setting->playerHWItem->checked(), true);

  // Indices 7 and -1 lie outside the five children; they mark nothing rather than being clamped.
  auto out_of_range = make({{"PlayerPosition", 7}, {"PlayerSize", -1}});
  out_of_range->build_menu();
  EXPECT_TRUE(checked(out_of_range->playerPositionItem).empty());
  EXPECT_TRUE(checked(out_of_range->playerSizeItem).empty());
}

TEST_F(PlayerSettingsMenu, PositionClickMovesTheMarkStoresAndReloads) {
  auto setting = make(nullptr);
  setting->build_menu();
  // Child 4 is Center; the old mark at 2 must go.
  setting->playerPositionItem->items()[4]->activate();
  EXPECT_EQ(checked(setting->playerPositionItem), std::vector<int>{4});
  EXPECT_EQ(test::saved_settings()["PlayerPosition"], 4);
  EXPECT_EQ(recorder.texts(), reloaded);
}

TEST_F(PlayerSettingsMenu, AutoSizeAlsoCentresThePlayer) {
  auto setting = make(nullptr);
  setting->build_menu();
  // Child 3 is Auto: it also moves the position to 4 (Center) and saves both keys, with still only
  // one notice and one reload.
  setting->playerSizeItem->items()[3]->activate();
  EXPECT_EQ(checked(setting->playerSizeItem), std::vector<int>{3});
  EXPECT_EQ(checked(setting->playerPositionItem), std::vector<int>{4});
  const auto saved = test::saved_settings();
  EXPECT_EQ(saved["PlayerSize"], 3);
  EXPECT_EQ(saved["PlayerPosition"], 4);
  EXPECT_EQ(recorder.texts(), reloaded);

  // Leaving Auto does not move the position back; Center stays saved.
  setting->playerSizeItem->items()[0]->activate();
  EXPECT_EQ(checked(setting->playerSizeItem), std::vector<int>{0});
  EXPECT_EQ(test::saved_settings()["PlayerSize"], 0);
  EXPECT_EQ(test::saved_settings()["PlayerPosition"], 4);
}

TEST_F(PlayerSettingsMenu, SingleItemsToggleTheirKeys) {
  // PlayerHW 0 starts unchecked; each click flips the item and saves 1 or 0.
  auto setting = make({{"PlayerHW", 0}});
  setting->build_menu();
  EXPECT_NE(setting->playerHWItem->checked(), true);
  setting->playerHWItem->activate();
  EXPECT_EQ(setting->playerHWItem->checked(), true);
  EXPECT_EQ(test::saved_settings()["PlayerHW"], 1);
  setting->playerHWItem->activate();
  EXPECT_EQ(test::saved_settings()["PlayerHW"], 0);

  // On-top starts checked by default, so the first click saves 0.
  setting->playerOntopItem->activate();
  EXPECT_EQ(setting->playerOntopItem->checked(), false);
  EXPECT_EQ(test::saved_settings()["PlayerOntop"], 0);
  setting->playerOntopItem->activate();
  EXPECT_EQ(test::saved_settings()["PlayerOntop"], 1);
  // Four clicks, four reloads: each toggle reloads once.
  EXPECT_EQ(recorder.count("reload_renderer"), 4);
  // What was read at construction stays, so a rebuilt menu marks it again.
  EXPECT_EQ(setting->setting_player_hw, 0);
}

TEST_F(PlayerSettingsMenu, DedicatedGpuOnMacGivesTheTwoItemGroup) {
  // PlayerHW 2 with two GPUs marks both children: decoding on and the dedicated GPU forced.
  auto setting = make({{"PlayerHW", 2}}, Platform::Darwin, gpus(0, kTwoGpus));
  setting->build_menu();
  const auto hw = setting->playerHWItem->items();
  ASSERT_EQ(hw.size(), 2u);
  EXPECT_EQ(hw[1]->text(), "T:Force Dedicated GPU");
  EXPECT_EQ(checked(setting->playerHWItem), (std::vector<int>{0, 1}));

  // Turning decoding off saves 0 and also unchecks and disables the force child.
  hw[0]->activate();  // hardware decoding off
  EXPECT_EQ(test::saved_settings()["PlayerHW"], 0);
  EXPECT_NE(hw[1]->checked(), true);
  EXPECT_FALSE(hw[1]->enabled());

  // Turning decoding back on saves 1, not 2, so forcing has to be chosen again.
  hw[0]->activate();  // on again: the force item comes back unchecked
  EXPECT_EQ(test::saved_settings()["PlayerHW"], 1);
  EXPECT_TRUE(hw[1]->enabled());
  EXPECT_NE(hw[1]->checked(), true);

  // The force child toggles the saved value between 2 and 1.
  hw[1]->activate();
  EXPECT_EQ(test::saved_settings()["PlayerHW"], 2);
  hw[1]->activate();
  EXPECT_EQ(test::saved_settings()["PlayerHW"], 1);
  EXPECT_EQ(recorder.count("reload_renderer"), 4);
}

TEST_F(PlayerSettingsMenu, GroupWithHardwareDecodeOffDisablesForce) {
  // Starting from 0, the group has no mark and the force child is disabled from the first build.
  auto setting = make({{"PlayerHW", 0}}, Platform::Darwin, gpus(0, kTwoGpus));
  setting->build_menu();
  const auto hw = setting->playerHWItem->items();
  ASSERT_EQ(hw.size(), 2u);
  EXPECT_TRUE(checked(setting->playerHWItem).empty());
  EXPECT_FALSE(hw[1]->enabled());
}

TEST_F(PlayerSettingsMenu, FailedOrSingleGpuCheckOffersTheSingleItem) {
  // The answers are: a nonzero status despite two GPUs, output that is not JSON, a single GPU, and
  // a missing key. Each falls back to the single checked toggle.
  const std::pair<int, std::string> answers[] = {
      {1, kTwoGpus}, {0, "not json"}, {0, R"({"SPDisplaysDataType": [{"sppci_model": "M1"}]})"}, {0, "{}"}};
  for (const auto& [status, output] : answers) {
    auto setting = make(nullptr, Platform::Darwin, gpus(status, output));
    setting->build_menu();
    EXPECT_FALSE(setting->playerHWItem->children) << output;
    EXPECT_EQ(setting->playerHWItem->checked(), true);
  }
}

// The settings page builds its player section from describe(); it must offer what the menu
// offers, under the same texts, with the same defaults and the same Auto rule.
TEST_F(PlayerSettingsMenu, DescriptionForTheSettingsPageMatchesTheMenu) {
  // describe() lists the two choices, then the two switches, then the volume range.
  auto setting = make(nullptr);
  const Menu menu = setting->build_menu();
  const auto described = setting->describe();
  ASSERT_EQ(described.size(), 5u);

  const struct {
    const char* key;
    MenuEntry item;
  } choices[] = {{"PlayerPosition", setting->playerPositionItem}, {"PlayerSize", setting->playerSizeItem}};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(choices[i].key);
    const auto& d = described[i];
    EXPECT_EQ(d["key"], choices[i].key);
    EXPECT_EQ(d["kind"], "choice");
    EXPECT_EQ(translate(d["title"]), choices[i].item->text());
    const auto children = choices[i].item->items();
    ASSERT_EQ(d["choices"].size(), children.size());
    for (size_t c = 0; c < children.size(); ++c) {
      // A choice's value is its child's index in the menu.
      EXPECT_EQ(d["choices"][c]["value"], c);
      EXPECT_EQ(translate(d["choices"][c]["title"]), children[c]->text());
    }
    // The described default marks the same child that the menu checks with no stored settings.
    EXPECT_EQ(checked(choices[i].item), std::vector<int>{d["default"].get<int>()});
  }

  const struct {
    const char* key;
    MenuEntry item;
  } switches[] = {{"PlayerHW", setting->playerHWItem}, {"PlayerOntop", setting->playerOntopItem}};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(switches[i].key);
    const auto& d = described[2 + i];
    EXPECT_EQ(d["key"], switches[i].key);
    EXPECT_EQ(d["kind"], "switch");
    EXPECT_EQ(translate(d["title"]), switches[i].item->text());
    // A switch's item is checked exactly when its default equals its "on" value; "off" is always
    // 0.
    EXPECT_EQ(switches[i].item->checked(), d["default"] == d["on"]);
    EXPECT_EQ(d["off"], 0);
  }

  EXPECT_EQ(described[4], nlohmann::ordered_json::parse(R"({"key": "PlayerDefaultVolume", "title": "Default Volume",
      "kind": "range", "default": 100, "min": 0, "max": 100})"));
  // Volume has no menu item; its described default must equal what read_default_volume() returns
  // with no stored value.
  EXPECT_EQ(read_default_volume(), described[4]["default"]);

  // The page applies "also" as the menu's Auto click does.
  const auto& autosize = described[1]["choices"][3];
  // Clicking the menu's Auto child must leave every key in "also" stored with the listed value,
  // and "also" holds exactly one key.
  EXPECT_EQ(autosize["title"], "Auto");
  menu[2]->items()[3]->activate();
  for (const auto& [key, value] : autosize["also"].items()) EXPECT_EQ(Setting::get(key).get<int>(), value) << key;
  EXPECT_EQ(autosize["also"].size(), 1u);
}

TEST_F(PlayerSettingsMenu, ItemsOutlivingTheProviderDoNothing) {
  // The menu items stay alive after the provider is released; clicking them must record no notice
  // and no reload.
  auto setting = make(nullptr);
  const Menu menu = setting->build_menu();
  setting.reset();
  menu[4]->activate();
  menu[1]->items()[0]->activate();
  EXPECT_TRUE(recorder.texts().empty());
}

}  // namespace
}  // namespace mpv
