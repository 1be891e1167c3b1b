// The tray application's controller against a recording desktop, with the service host running
// on loopback (the test runs in a network namespace of its own): the menu after start, every
// handler's effect on the service, the settings and the menu, and the bus events that keep the
// menu in step.

#include "tolvex/tolvex.h"

#include "bus/service_bus.h"
#include "protocol/protocol.h"
#include "support/eventually.h"
#include "support/fake_desktop.h"
#include "support/recording_renderer.h"
#include "support/temp_config.h"
#include "tolvex/update_check.h"
#include "utils/setting.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <regex>

namespace {

using test_support::eventually;
using test_support::FakeDesktop;
using ::testing::ElementsAre;

// A renderer whose settings block is one heading, as the player's is five items.
class PlayerBlock : public renderer::RendererSetting {
 public:
  // The fourth argument false gives the disabled heading that the first-start dump shows as "(off)
  // Player Settings".
  Menu build_menu() override { return {std::make_shared<MenuItem>("Player Settings", nullptr, std::nullopt, false)}; }
};

class BlockRenderer : public tests::RecordingRenderer {
 public:
  // The block is attached after the base class is built, and the setting menu places its items
  // between two separators.
  BlockRenderer() { renderer_setting = std::make_shared<PlayerBlock>(); }
};

// A renderer whose player cannot start.
class BrokenRenderer : public renderer::Renderer {
 public:
  // Throwing here lets a test check that a failed switch keeps the current renderer running.
  void start() override { throw std::runtime_error("no player program"); }
};

// One line per entry: "---" for a separator, "[x]" for a checked item, "(off)" for a disabled
// one, children indented under their item.
void dump(const Menu& menu, std::vector<std::string>& out, const std::string& indent = "") {
  for (const auto& entry : menu) {
    // A null entry is a separator, and it has no children to walk.
    if (!entry) {
      out.push_back(indent + "---");
      continue;
    }
    std::string line = indent;
    if (entry->checked().value_or(false)) line += "[x] ";
    if (!entry->enabled()) line += "(off) ";
    out.push_back(line + entry->text());
    // Each level adds two spaces, so "    [x] AppIcon" sits two levels down, under Setting and
    // then Menubar Icon.
    dump(entry->items(), out, indent + "  ");
  }
}
std::vector<std::string> dump(const Menu& menu) {
  std::vector<std::string> out;
  dump(menu, out);
  return out;
}
// Only the texts of one level are kept, with no check marks, disabled markers or children, so menu
// shapes can be compared.
std::vector<std::string> top_level(const Menu& menu) {
  std::vector<std::string> out;
  for (const auto& entry : menu) out.push_back(entry ? entry->text() : "---");
  return out;
}

// Searches only the given level and returns the first entry whose text matches, or nullptr when
// none matches.
MenuEntry find(const Menu& menu, const std::string& text) {
  for (const auto& entry : menu) {
    if (entry && entry->text() == text) return entry;
  }
  return nullptr;
}

// SetUp builds a new renderer and protocol for each test, but the controller only exists after
// start().
class Controller : public TempConfig {
 protected:
  void SetUp() override {
    TempConfig::SetUp();
    renderer = std::make_shared<BlockRenderer>();
    protocol = std::make_shared<protocol::Protocol>();
  }
  void TearDown() override {
    // The controller goes before the base TearDown removes the configuration home, so it is
    // released while its files still exist.
    finish();
    TempConfig::TearDown();
  }
  // The controller goes, and with it the toolkit's loop: nothing it posted on its way out runs.
  void finish() {
    app.reset();
    desktop.forget_posted();
  }

  void start() {
    // The fetch passed here is the test-controlled one, so the update check never leaves the
    // process.
    app = std::make_unique<Tolvex>(renderer, protocol, renderer::identity, desktop, Platform::Others, fetch());
    // Menu items built at start can depend on the service host, so construction waits for the bus
    // to report it has started.
    ASSERT_TRUE(eventually([] { return bus::global().state() == bus::BusState::STARTED; }));
    // Runs what the controller posted to the desktop, so shown_menu reflects the start.
    desktop.drain();
  }
  // Waits for the service to reach `running` and runs what the bus handlers posted.
  void settle(bool running) {
    ASSERT_TRUE(eventually([&] { return Setting::is_service_running() == running; }));
    // The toggle text changes only when a posted bus handler runs, so the check drains again on
    // every retry.
    ASSERT_TRUE(eventually([&] {
      desktop.drain();
      return app->toggle_menuitem->text() == (running ? "Stop Cast" : "Start Cast");
    }));
  }
  Menu settings() { return app->setting_menuitem->items(); }
  // Adds a plugin record to a list, as a plugin file would, and rebuilds the setting submenu.
  void add_renderer(const std::string& title, std::shared_ptr<renderer::Renderer> instance) {
    // The record goes at the end of the list, which is why tests reach it as items()[1] in the
    // submenu.
    app->plugin_manager->renderer_list.emplace_back(std::nullopt, title, tolvex::PluginInstance{std::move(instance), nullptr},
                                                    "darwin,win32,linux");
    // The submenu is built from the lists and is not updated by itself, so adding a record needs
    // this rebuild.
    app->setting_menuitem->children = app->build_setting_menu();
  }

  // The release information the update check gets: `release` as the body, or a failure.
  Tolvex::Fetch fetch() {
    // Calls are counted atomically because the check can run off the test's thread. An empty
    // `release` makes the fetch throw, as a lookup failure would.
    return [this](const std::string& url) {
      ++fetches;
      fetched_url = url;
      if (!release) throw std::runtime_error("Could not resolve host");
      return *release;
    };
  }

  // A body with tag "v0.0", so a check at start has an answer to parse.
  std::optional<std::string> release = R"({"tag_name": "v0.0"})";
  std::atomic<int> fetches = 0;
  std::string fetched_url;
  FakeDesktop desktop;
  std::shared_ptr<BlockRenderer> renderer;
  std::shared_ptr<protocol::Protocol> protocol;
  std::unique_ptr<Tolvex> app;
};

TEST_F(Controller, FirstStartShowsTheMenuStoresTheDefaultsAndStartsTheService) {
  start();
  // Until the service first binds, the stored port is 0, so the loop waits for a real port and for
  // both items to show it.
  settle(true);
  // The first run binds a port of its own and takes a new name; the menu follows.
  std::string version;
  std::string address;
  ASSERT_TRUE(eventually([&] {
    desktop.drain();
    version = fmt::format("{} v{}", Setting::get_friendly_name(), Setting::get_version());
    address = Tolvex::address_text(Setting::get_ip(), Setting::get_port());
    return Setting::get_port() != 0 && app->version_menuitem->text() == version && app->ip_menuitem->text() == address;
  }));
  // Two spaces mark each submenu level. Only AppIcon and Auto Check Updates are checked by
  // default.
  const std::vector<std::string> expected = {"Stop Cast", "---", "Setting", "  (off) " + version, "  (off) " + address,
                                            "  ---", "  (off) Player Settings", "  ---", "  Menubar Icon",
                                            "    [x] AppIcon", "    PatternLight", "    PatternDark",
                                            "  [x] Auto Check Updates", "  Open Config Directory", "  Advanced Setting",
                                            "  Start At Login", "  ---", "  Check For Updates", "  Help", "Quit"};
  EXPECT_EQ(dump(desktop.shown_menu), expected);
  EXPECT_EQ(app->toggle_menuitem->key, 'p');
  EXPECT_EQ(app->quit_menuitem->key, 'q');
  EXPECT_EQ(desktop.icon, XMLPath::BASE_PATH() / "assets/icon.png");
  // First start stores the titles of the renderer and protocol it was given.
  EXPECT_EQ(Setting::get_string(SettingProperty::Tolvex_Renderer, ""), "Block Renderer");
  EXPECT_EQ(Setting::get_string(SettingProperty::Tolvex_Protocol, ""), "Protocol");
  EXPECT_EQ(app->service->renderer(), renderer);
}

TEST_F(Controller, TheHiddenNoticeComesTwoSecondsAfterTheStartOnLinux) {
  // start() is not used here, because its drain would run the delayed notice before the delays
  // could be read.
  app = std::make_unique<Tolvex>(renderer, protocol, renderer::identity, desktop, Platform::Others, fetch());
  ASSERT_TRUE(eventually([] { return bus::global().state() == bus::BusState::STARTED; }));
  // Waits until at least two tasks are posted, so the one drain below returns the delay of the
  // hidden notice.
  ASSERT_TRUE(eventually([&] { return desktop.pending() >= 2; }));
  const auto delays = desktop.drain();
  EXPECT_THAT(delays, ::testing::Contains(std::chrono::milliseconds(2000)));
  EXPECT_THAT(desktop.notifications, ::testing::Contains("Tolvex is hidden / running at desktop panel"));
}

TEST_F(Controller, TheToggleStopsAndStartsTheServiceAndItsTextFollows) {
  start();
  settle(true);
  // Activation runs the stop synchronously, so the flag is already false before any drain.
  app->toggle_menuitem->activate();
  EXPECT_FALSE(Setting::is_service_running());  // the stop has finished when the click returns
  settle(false);
  EXPECT_EQ(dump(desktop.shown_menu).front(), "Start Cast");
  app->toggle_menuitem->activate();
  settle(true);
  EXPECT_EQ(dump(desktop.shown_menu).front(), "Stop Cast");
}

TEST_F(Controller, TheCopyItemFollowsTheMediaAddress) {
  start();
  settle(true);
  auto& bus = bus::global();
  // A media address makes the menu insert Copy Video URI right after the toggle.
  bus.publish("renderer_av_uri", bus::args("http://10.0.0.5/a.mp4"));
  desktop.drain();
  EXPECT_THAT(top_level(app->menu), ElementsAre("Stop Cast", "Copy Video URI", "---", "Setting", "Quit"));
  EXPECT_EQ(app->copy_menuitem->key, 'c');
  app->copy_menuitem->activate();
  EXPECT_EQ(desktop.clipboard, "http://10.0.0.5/a.mp4");

  // A second address replaces the first instead of adding a second copy item.
  bus.publish("renderer_av_uri", bus::args("http://10.0.0.5/b.mp4"));
  desktop.drain();
  EXPECT_THAT(top_level(app->menu), ElementsAre("Stop Cast", "Copy Video URI", "---", "Setting", "Quit"));
  app->copy_menuitem->activate();
  EXPECT_EQ(desktop.clipboard, "http://10.0.0.5/b.mp4");

  // Stopping removes the item and clears copy_menuitem. A repeated stop leaves the menu as it is.
  bus.publish("renderer_av_stop");
  desktop.drain();
  EXPECT_EQ(top_level(desktop.shown_menu), top_level(app->menu));
  EXPECT_THAT(top_level(app->menu), ElementsAre("Stop Cast", "---", "Setting", "Quit"));
  EXPECT_EQ(app->copy_menuitem, nullptr);
  bus.publish("renderer_av_stop");
  desktop.drain();
  EXPECT_THAT(top_level(app->menu), ElementsAre("Stop Cast", "---", "Setting", "Quit"));
}

TEST_F(Controller, AnotherRendererTakesOverWhileTheServiceRuns) {
  start();
  settle(true);
  auto spare = std::make_shared<tests::RecordingRenderer>();
  add_renderer("Spare Renderer", spare);
  auto renderers = find(settings(), "Renderers");
  ASSERT_NE(renderers, nullptr);
  EXPECT_THAT(dump(renderers->items()), ElementsAre("[x] Block Renderer", "Spare Renderer"));

  // Index 1 is the Spare Renderer just added. The switch finishes before activate returns, and the
  // service keeps running.
  renderers->items()[1]->activate();
  EXPECT_EQ(app->service->renderer(), spare);
  EXPECT_TRUE(Setting::is_service_running());
  EXPECT_EQ(Setting::get_string(SettingProperty::Tolvex_Renderer, ""), "Spare Renderer");
  EXPECT_EQ(app->setting_renderer, "Spare Renderer");
  desktop.drain();
  EXPECT_THAT(desktop.notifications, ::testing::Contains("Info / Change Renderer to Spare Renderer."));
  // The rebuilt submenu marks the new choice and has no player block any more.
  EXPECT_THAT(dump(find(settings(), "Renderers")->items()), ElementsAre("Block Renderer", "[x] Spare Renderer"));
  EXPECT_EQ(find(settings(), "Player Settings"), nullptr);
  // Index 2 of the top level is Setting, after the toggle at 0 and the separator at 1.
  EXPECT_EQ(find(desktop.shown_menu.at(2)->items(), "Renderers")->items()[1]->checked(), true);
}

TEST_F(Controller, ARendererThatCannotStartLeavesTheCurrentOneAndTellsTheUser) {
  start();
  settle(true);
  add_renderer("Broken Renderer", std::make_shared<BrokenRenderer>());
  // Index 1 is the Broken Renderer, whose start throws.
  find(settings(), "Renderers")->items()[1]->activate();
  EXPECT_EQ(app->service->renderer(), renderer);
  EXPECT_TRUE(Setting::is_service_running());
  EXPECT_EQ(Setting::get_string(SettingProperty::Tolvex_Renderer, ""), "Block Renderer");
  EXPECT_THAT(desktop.notifications, ::testing::Contains("Error / Cannot change renderer to Broken Renderer."));
  EXPECT_THAT(dump(find(settings(), "Renderers")->items()), ElementsAre("[x] Block Renderer", "Broken Renderer"));
}

TEST_F(Controller, AStoredRendererTitleThatMatchesNothingMarksTheFirstEntry) {
  // The stored title names no renderer in the list.
  write_settings(R"({"Tolvex_Renderer": "Gone Renderer"})");
  start();
  add_renderer("Spare Renderer", std::make_shared<tests::RecordingRenderer>());
  // The field is set again before the rebuild, so the rebuild meets a title with no match and
  // marks entry 0.
  app->setting_renderer = "Gone Renderer";
  app->setting_menuitem->children = app->build_setting_menu();
  EXPECT_THAT(dump(find(settings(), "Renderers")->items()), ElementsAre("[x] Block Renderer", "Spare Renderer"));
}

TEST_F(Controller, AnotherProtocolStopsAndStartsTheService) {
  start();
  settle(true);
  auto next = std::make_shared<protocol::Protocol>();
  app->plugin_manager->protocol_list.emplace_back(std::nullopt, "Spare Protocol", tolvex::PluginInstance{nullptr, next},
                                                  "darwin,win32,linux");
  app->setting_menuitem->children = app->build_setting_menu();
  std::atomic<int> stops = 0;
  // The counter listens only while the switch runs, so exactly one stop is counted and the later
  // restart is not.
  bus::global().subscribe("stop", &stops, "count", bus::typed([&stops] { ++stops; }));
  find(settings(), "Protocols")->items()[1]->activate();
  bus::global().unsubscribe("stop", &stops, "count");
  EXPECT_EQ(stops, 1);
  EXPECT_EQ(app->service->protocol(), next);
  EXPECT_EQ(Setting::get_string(SettingProperty::Tolvex_Protocol, ""), "Spare Protocol");
  // A protocol switch restarts the service, so the test waits for it to be running again before it
  // reads the menu.
  settle(true);
  EXPECT_THAT(desktop.notifications_seen(), ::testing::Contains("Info / Change Protocol to Spare Protocol."));
  EXPECT_THAT(dump(find(settings(), "Protocols")->items()), ElementsAre("Protocol", "[x] Spare Protocol"));
}

TEST_F(Controller, TheMenubarIconChoiceChangesTheIconAndIsStored) {
  start();
  auto icons = find(settings(), "Menubar Icon")->items();
  // Index 2 is PatternDark. On Platform::Others it uses the dark pattern image with the template
  // flag set.
  icons[2]->activate();
  EXPECT_EQ(desktop.icon, XMLPath::BASE_PATH() / "assets/menu_dark.png");
  EXPECT_EQ(app->template_image, std::optional<bool>(true));
  // The stored value is the choice's index, not a file name.
  EXPECT_EQ(Setting::get_int(SettingProperty::MenubarIcon, -1), 2);
  EXPECT_THAT(dump(icons), ElementsAre("AppIcon", "PatternLight", "[x] PatternDark"));
  icons[0]->activate();
  EXPECT_EQ(desktop.icon, XMLPath::BASE_PATH() / "assets/icon.png");
  EXPECT_EQ(app->template_image, std::nullopt);
}

TEST(ControllerIcons, EachChoiceHasItsFileAndAnyOtherFallsBackToTheAppIcon) {
  struct Case {
    Platform platform;
    // A signed type, so the table can also try -1 beyond the valid range.
    long long index;
    const char* file;
    std::optional<bool> template_flag;
  };
  const std::vector<Case> cases = {
      {Platform::Others, 0, "assets/icon.png", std::nullopt},   {Platform::Others, 1, "assets/menu_light.png", true},
      {Platform::Others, 2, "assets/menu_dark.png", true},      {Platform::Win32, 0, "assets/icon.ico", std::nullopt},
      {Platform::Win32, 1, "assets/menu_light_large.png", true}, {Platform::Darwin, 2, "assets/icon.png", std::nullopt},
      {Platform::Others, 3, "assets/icon.png", std::nullopt},   {Platform::Others, -1, "assets/icon.png", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    const auto [path, flag] = Tolvex::icon_for(c.platform, c.index);
    EXPECT_EQ(path, XMLPath::BASE_PATH() / c.file);
    EXPECT_EQ(flag, c.template_flag);
  }
}

TEST(ControllerAddresses, AddressesJoinedBySlashesThenThePort) {
  // With no addresses only ":port" is left. Masks never appear, and several addresses are joined
  // with "/".
  EXPECT_EQ(Tolvex::address_text({}, 8080), ":8080");
  EXPECT_EQ(Tolvex::address_text({{"10.0.0.2", "255.0.0.0"}}, 8080), "10.0.0.2:8080");
  EXPECT_EQ(Tolvex::address_text({{"10.0.0.2", "255.0.0.0"}, {"192.168.1.5", "255.255.255.0"}}, 1),
            "10.0.0.2/192.168.1.5:1");
}

TEST_F(Controller, AutoCheckUpdatesFlipsAndIsStored) {
  start();
  auto item = find(settings(), "Auto Check Updates");
  item->activate();
  // Each click flips the check, and the store keeps 0 or 1 to match.
  EXPECT_EQ(item->checked(), false);
  EXPECT_EQ(Setting::get_int(SettingProperty::CheckUpdate, -1), 0);
  item->activate();
  EXPECT_EQ(item->checked(), true);
  EXPECT_EQ(Setting::get_int(SettingProperty::CheckUpdate, -1), 1);
}

TEST_F(Controller, TheAutomaticCheckRunsAtStartOnlyWhenSwitchedOn) {
  start();
  EXPECT_TRUE(eventually([&] { return fetches == 1; }));
  EXPECT_EQ(fetched_url, tolvex::update_endpoint());
  finish();
  // With the automatic check off, a second controller fetches nothing, so the count stays at the
  // first controller's one fetch.
  write_settings(R"({"CheckUpdate": 0})");
  start();
  app.reset();
  EXPECT_EQ(fetches, 1);
}

TEST_F(Controller, TheUpdateCheckOffersANewerReleaseAndTheManualOneAlsoSaysWhenThereIsNone) {
  // The automatic check is off, so each fetch below comes from an explicit check_update call.
  write_settings(R"({"CheckUpdate": 0})");
  start();
  const auto newer = R"({"tag_name": "v99.1"})";
  // Doubled braces are literal in fmt, so a version "1.2" gives {"tag_name": "v1.2"}.
  const auto same = fmt::format(R"({{"tag_name": "v{}"}})", Setting::get_version());
  struct Case {
    const char* name;
    std::optional<std::string> body;
    bool verbose;
    std::vector<std::string> notifications;
    bool opens_release_page;
  };
  // A verbose (manual) check reports every outcome. The quiet check at start speaks only about a
  // newer release, and stays silent when the body cannot be parsed or the fetch fails.
  const std::vector<Case> cases = {
      {"newer, manual", newer, true, {"Tolvex / Tolvex New Update v99.1"}, true},
      {"newer, at start", newer, false, {"Tolvex / Tolvex New Update v99.1"}, true},
      {"same, manual", same, true, {"Tolvex / You're up to date."}, false},
      {"same, at start", same, false, {}, false},
      {"older, manual", std::string(R"({"tag_name": "v0.0.1"})"), true, {"Tolvex / You're up to date."}, false},
      {"garbage, manual", std::string("<html>rate limited</html>"), true, {"Tolvex / Cannot check for updates."}, false},
      {"garbage, at start", std::string("{\"tag_name\": \"latest\"}"), false, {}, false},
      {"no answer, manual", std::nullopt, true, {"Tolvex / Cannot check for updates."}, false},
      {"no answer, at start", std::nullopt, false, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drains leftovers from the previous case before clearing, so they are not counted in this
    // case.
    desktop.drain();
    desktop.notifications.clear();
    desktop.launched.clear();
    release = c.body;
    app->check_update(c.verbose);
    desktop.drain();
    EXPECT_EQ(desktop.notifications, c.notifications);
    if (c.opens_release_page) {
      // Only a newer release opens the release page, and it opens through xdg-open.
      EXPECT_THAT(desktop.launched, ElementsAre(ElementsAre("xdg-open", tolvex::release_page())));
    } else {
      EXPECT_TRUE(desktop.launched.empty());
    }
  }
}

TEST_F(Controller, CheckForUpdatesRunsTheVerboseCheckOffTheTraysThread) {
  write_settings(R"({"CheckUpdate": 0})");
  start();
  find(settings(), "Check For Updates")->activate();
  // The notice appears only after later drains, which shows the check ran on another thread and
  // posted its result back.
  EXPECT_TRUE(eventually([&] {
    desktop.drain();
    return !desktop.notifications_seen().empty() && desktop.notifications_seen().back() == "Tolvex / You're up to date.";
  }));
}

TEST_F(Controller, StartAtLoginWritesAndRemovesTheAutostartEntry) {
  start();
  // The autostart entry goes under the XDG configuration root that the fixture set.
  const auto entry = root / "autostart" / "tolvex.desktop";
  auto item = find(settings(), "Start At Login");
  item->activate();
  EXPECT_TRUE(std::filesystem::exists(entry));
  EXPECT_EQ(item->checked(), true);
  EXPECT_EQ(Setting::get_int(SettingProperty::StartAtLogin, -1), 1);
  // A rebuilt menu shows the choice and keeps the entry.
  app->setting_menuitem->children = app->build_setting_menu();
  EXPECT_EQ(find(settings(), "Start At Login")->checked(), true);
  EXPECT_TRUE(std::filesystem::exists(entry));
  find(settings(), "Start At Login")->activate();
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_EQ(Setting::get_int(SettingProperty::StartAtLogin, -1), 0);
}

TEST_F(Controller, StartAtLoginThatFailsTellsTheUserAndChangesNothing) {
  start();
  // A plain file named autostart stands where a directory is needed, so writing the entry fails.
  std::ofstream(root / "autostart") << "a file where the directory should be";
  auto item = find(settings(), "Start At Login");
  item->activate();
  // NE true accepts both false and an unset check state.
  EXPECT_NE(item->checked(), true);
  // Reading 0 instead of the -1 fallback shows that the failure stored "off".
  EXPECT_EQ(Setting::get_int(SettingProperty::StartAtLogin, -1), 0);
  const auto errors = std::count_if(desktop.notifications.begin(), desktop.notifications.end(),
                                    [](const std::string& n) { return n.starts_with("Error / "); });
  EXPECT_EQ(errors, 1) << ::testing::PrintToString(desktop.notifications);
}

TEST_F(Controller, PagesAndTheConfigurationDirectoryOpenWithTheDesktopsProgram) {
  start();
  settle(true);
  ASSERT_TRUE(eventually([] { return Setting::get_port() != 0; }));  // the first run saves the port it bound
  const auto port = std::to_string(Setting::get_port());
  find(settings(), "Advanced Setting")->activate();
  find(settings(), "Help")->activate();
  find(settings(), "Open Config Directory")->activate();
  // Launches arrive in the order the items were clicked. Help is the settings page with ?page=4,
  // on the same loopback address and port.
  EXPECT_THAT(desktop.launched, ElementsAre(ElementsAre("xdg-open", "http://127.0.0.1:" + port),
                                            ElementsAre("xdg-open", "http://127.0.0.1:" + port + "?page=4"),
                                            ElementsAre("xdg-open", setting_dir().string())));
}

TEST_F(Controller, AnAddressUpdateRefreshesTheAddressAndVersionItems) {
  start();
  settle(true);
  // The first run's own new identity comes first.
  ASSERT_TRUE(eventually([] { return std::regex_match(Setting::get_friendly_name(), std::regex(R"(Tolvex\(\d{4}\))")); }));
  desktop.drain();
  // A temporary name changes what the menu shows without changing the stored name.
  Setting::set_temp_friendly_name("Tolvex(0042)");
  bus::global().publish("ssdp_update_ip");
  desktop.drain();
  EXPECT_EQ(app->version_menuitem->text(), "Tolvex(0042) v" + Setting::get_version());
  EXPECT_EQ(app->ip_menuitem->text(), Tolvex::address_text(Setting::get_ip(), Setting::get_port()));

  // A name that changes between an update and the tray's turn is the one shown: an update read
  // earlier must not bring back the name before it.
  bus::global().publish("ssdp_update_ip");
  Setting::set_temp_friendly_name("Tolvex(0043)");
  desktop.drain();
  EXPECT_EQ(app->version_menuitem->text(), "Tolvex(0043) v" + Setting::get_version());
}

TEST_F(Controller, AConfirmationAsksOnceAndRunsTheCallbackOnlyOnOk) {
  start();
  struct Case {
    const char* name;
    std::optional<std::size_t> answer;
    int calls;
  };
  // Answer 0 is Cancel, nullopt is a dialog closed without a choice, and 1 is Ok. Only Ok runs the
  // callback.
  for (const auto& c : std::vector<Case>{{"Cancel", 0, 0}, {"closed", std::nullopt, 0}, {"Ok", 1, 1}}) {
    SCOPED_TRACE(c.name);
    desktop.questions.clear();
    std::atomic<int> calls = 0;
    bus::global().publish("app_confirm", bus::args(std::string("Install Fixture?"), std::function<void()>([&] { ++calls; })));
    // The question is only posted, so nothing is asked until the drain below.
    EXPECT_TRUE(desktop.questions.empty());  // the publisher is not held up
    desktop.drain();
    ASSERT_EQ(desktop.questions.size(), 1u);
    EXPECT_EQ(desktop.questions[0].text, "Install Fixture?");
    EXPECT_THAT(desktop.questions[0].choices, ElementsAre("Cancel", "Ok"));
    desktop.questions[0].answer(c.answer);
    if (c.calls) {
      EXPECT_TRUE(eventually([&] { return calls == c.calls; }));
    }
    // The wait gives a late or second callback time to arrive before the count is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(calls, c.calls);
  }
}

TEST_F(Controller, WhoMayCastIsAskedAndEveryEndOfTheQuestionAnswersOnce) {
  start();
  EXPECT_TRUE(bus::global().has_subscribers("app_ask_access"));
  struct Case {
    const char* name;
    std::optional<std::size_t> button;
    const char* verdict;
  };
  // Buttons 0, 1 and 2 map to deny, once and always. A closed dialog also answers deny, and each
  // case expects exactly one answer.
  for (const auto& c : std::vector<Case>{{"Deny", 0, "deny"},
                                         {"Allow once", 1, "once"},
                                         {"Always", 2, "always"},
                                         {"closed", std::nullopt, "deny"}}) {
    SCOPED_TRACE(c.name);
    desktop.questions.clear();
    std::mutex mutex;
    std::vector<std::string> answers;
    bus::global().publish("app_ask_access",
                          bus::args(std::string("10.77.0.2"), std::function<void(std::string)>([&](std::string verdict) {
                                      std::lock_guard lock(mutex);
                                      answers.push_back(verdict);
                                    })));
    desktop.drain();
    ASSERT_EQ(desktop.questions.size(), 1u);
    EXPECT_EQ(desktop.questions[0].text, "Allow 10.77.0.2 to control Tolvex?");
    EXPECT_THAT(desktop.questions[0].choices, ElementsAre("Deny", "Allow once", "Always"));
    desktop.questions[0].answer(c.button);
    EXPECT_TRUE(eventually([&] {
      std::lock_guard lock(mutex);
      return !answers.empty();
    }));
    std::lock_guard lock(mutex);
    EXPECT_THAT(answers, ElementsAre(c.verdict));
  }
}

TEST_F(Controller, NotificationsOnTheBusReachTheDesktop) {
  start();
  // The sound flag travels as a keyword argument. The desktop notice joins title and body with " /
  // ".
  bus::global().publish("app_notify", bus::args("Error", "Cannot save the settings."), {{"sound", false}});
  desktop.drain();
  EXPECT_THAT(desktop.notifications, ::testing::Contains("Error / Cannot save the settings."));
}

TEST_F(Controller, QuitAndTerminationStopTheServiceThenEndTheLoop) {
  // Both ways of ending are checked on a fresh controller each time, since finish() at the end of
  // the loop drops the previous one.
  for (const bool by_signal : {false, true}) {
    SCOPED_TRACE(by_signal ? "signal" : "Quit");
    start();
    settle(true);
    // Starting the app's loop lets desktop.running show afterwards that Quit or termination ended
    // it.
    app->start();
    if (by_signal) {
      desktop.termination();
    } else {
      app->quit_menuitem->activate();
    }
    // The service is already stopped when the loop ends, so the stop comes before the loop's end.
    EXPECT_FALSE(Setting::is_service_running());
    EXPECT_FALSE(desktop.running);
    finish();
  }
}

}  // namespace
