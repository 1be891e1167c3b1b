/*
 * Tests that RendererPlugin and ProtocolPlugin expose their component and its commands on the
 * global bus only between start and stop. CountingRenderer counts starts and stops and stores the
 * volume it receives. It also owns one extra command, so a test can tell which renderer a publish
 * reached. current_renderer and player_settings_on_the_bus read whatever the bus answers for
 * "get_renderer" and "get_player_settings". The fixture wraps `first` in one plugin and always
 * stops it in TearDown, so a failing test leaves no channels registered for the next one.
 */
#include "plugin/protocol_plugin.h"
#include "plugin/renderer_plugin.h"
#include "support/recording_bus.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

// A renderer that counts its lifecycle and offers one command of its own.
class CountingRenderer : public renderer::Renderer {
 public:
  CountingRenderer() {
    // The extra command is registered in the constructor, before any plugin sees this renderer.
    // The swap tests can then check that it appears and disappears together with this instance.
    methods_.add("set_media_extra", bus::typed([this] { ++extra; }));
  }
  void start() override {
    ++starts;
    renderer::Renderer::start();
  }
  void stop() override {
    // While the renderer stops, the bus no longer finds it.
    found_while_stopping = !bus::global().publish("get_renderer").empty();
    ++stops;
    renderer::Renderer::stop();
  }
  void set_media_volume(int v) override { volume = v; }
  int starts = 0, stops = 0, extra = 0, volume = -1;
  // Starts true, so the stop test fails if stop is never reached.
  bool found_while_stopping = true;
};

std::shared_ptr<renderer::Renderer> current_renderer() {
  auto results = bus::global().publish("get_renderer");
  // back() takes the last subscriber's answer. any_cast throws std::bad_any_cast if that answer
  // holds any type other than shared_ptr<renderer::Renderer>.
  return results.empty() ? nullptr : std::any_cast<std::shared_ptr<renderer::Renderer>>(results.back());
}

class ComponentPlugins : public ::testing::Test {
 protected:
  // Tests that already stopped the plugin in their body get a second stop here.
  void TearDown() override { plugin.stop(); }
  std::shared_ptr<CountingRenderer> first = std::make_shared<CountingRenderer>();
  RendererPlugin plugin{first};
};

}  // namespace

TEST_F(ComponentPlugins, StartPutsTheRendererAndItsCommandsOnTheBusAndStopTakesThemAway) {
  plugin.start();
  // The second start leaves the counter at 1.
  plugin.start();  // already started: nothing more
  EXPECT_EQ(first->starts, 1);
  EXPECT_EQ(current_renderer(), first);
  // A size of 1 shows exactly one subscriber on the volume channel.
  EXPECT_EQ(bus::global().publish("set_media_volume", bus::args(42)).size(), 1u);
  EXPECT_EQ(first->volume, 42);
  bus::global().publish("set_media_extra");
  EXPECT_EQ(first->extra, 1);

  plugin.stop();
  EXPECT_EQ(first->stops, 1);
  EXPECT_FALSE(first->found_while_stopping);
  EXPECT_EQ(current_renderer(), nullptr);
  EXPECT_TRUE(bus::global().publish("set_media_volume", bus::args(1)).empty());
  EXPECT_TRUE(bus::global().publish("set_media_extra").empty());
}

TEST_F(ComponentPlugins, SwapWhileRunningLeavesOnlyTheNewRenderersCommands) {
  plugin.start();
  auto second = std::make_shared<renderer::Renderer>();
  // The renderer is wrapped as shared_ptr<renderer::Renderer>, the type the "set_renderer" channel
  // is given here. Publishing it stops the running `first` and starts `second`.
  bus::global().publish("set_renderer", bus::args(std::shared_ptr<renderer::Renderer>(second)));
  EXPECT_EQ(first->stops, 1);
  EXPECT_EQ(current_renderer(), second);
  EXPECT_TRUE(second->running);
  // The extra command belonged to `first` and left with it. Volume now reaches `second`, so
  // first->volume keeps its -1.
  EXPECT_TRUE(bus::global().publish("set_media_extra").empty());
  EXPECT_EQ(bus::global().publish("set_media_volume", bus::args(3)).size(), 1u);
  EXPECT_EQ(first->volume, -1);
}

TEST_F(ComponentPlugins, SwapWhileStoppedStartsTheNewRendererOnceAcrossTheNextStart) {
  auto second = std::make_shared<CountingRenderer>();
  // Swapping before start starts nothing. The following start starts only the new renderer, and
  // `first` is never started.
  plugin.set_renderer(second);
  plugin.start();
  EXPECT_EQ(second->starts, 1);
  EXPECT_EQ(first->starts, 0);
  EXPECT_EQ(plugin.get_renderer(), second);
}

TEST_F(ComponentPlugins, ARendererThatFailsToStartLeavesThePreviousOneRunning) {
  struct Failing : CountingRenderer {
    void start() override { throw std::runtime_error("no player program"); }
  };
  plugin.start();
  EXPECT_THROW(plugin.set_renderer(std::make_shared<Failing>()), std::runtime_error);
  EXPECT_EQ(current_renderer(), first);
  // Two starts: one from plugin.start, and one more when the plugin brings `first` back after the
  // new renderer threw from its start.
  EXPECT_EQ(first->starts, 2);
  EXPECT_EQ(bus::global().publish("set_media_volume", bus::args(7)).size(), 1u);
  EXPECT_EQ(first->volume, 7);
}

// While started, each protocol setter becomes a bus channel of the same name. "reload_protocol"
// reaches reload, and "get_protocol" answers the protocol itself. `found` is taken before stop,
// because stop withdraws all of these.
TEST(ProtocolPluginChannels, StateSettersBecomeChannelsWhileStarted) {
  struct Recording : protocol::Protocol {
    void set_state_transport(const std::string& data) override { transport = data; }
    void reload() override { ++reloads; }
    std::string transport;
    int reloads = 0;
  };
  auto p = std::make_shared<Recording>();
  ProtocolPlugin plugin(p);
  plugin.start();
  bus::global().publish("set_state_transport", bus::args("PLAYING"));
  bus::global().publish("reload_protocol");
  auto found = bus::global().publish("get_protocol");
  plugin.stop();
  EXPECT_EQ(p->transport, "PLAYING");
  EXPECT_EQ(p->reloads, 1);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(std::any_cast<std::shared_ptr<protocol::Protocol>>(found[0]), p);
  // After stop, no subscriber answers the setter.
  EXPECT_TRUE(bus::global().publish("set_state_transport", bus::args("STOPPED")).empty());
}

namespace {

// A settings block that describes one key.
class OneKeySetting : public renderer::RendererSetting {
 public:
  nlohmann::ordered_json describe() const override {
    // One settings object in an ordered_json array, so describe() can be compared with what the
    // bus returns.
    return nlohmann::ordered_json::array({{{"key", "Volume"}, {"kind", "range"}}});
  }
};

std::optional<nlohmann::ordered_json> player_settings_on_the_bus() {
  auto results = bus::global().publish("get_player_settings");
  // nullopt means no subscriber answered. This is distinct from an empty array, which a started
  // plugin returns when there are no settings.
  if (results.empty()) return std::nullopt;
  return std::any_cast<nlohmann::ordered_json>(results.back());
}

}  // namespace

TEST_F(ComponentPlugins, PlayerSettingsFollowTheCurrentRendererWhileStarted) {
  first->renderer_setting = std::make_shared<OneKeySetting>();
  EXPECT_EQ(player_settings_on_the_bus(), std::nullopt);
  plugin.start();
  EXPECT_EQ(player_settings_on_the_bus(), first->renderer_setting->describe());

  // The new base renderer's settings describe themselves as an empty array.
  plugin.set_renderer(std::make_shared<renderer::Renderer>());
  EXPECT_EQ(player_settings_on_the_bus(), nlohmann::ordered_json::array());

  // The bus answer is computed at query time from the current renderer. Nulling its
  // renderer_setting still yields an empty array, not an error or nullopt.
  plugin.get_renderer()->renderer_setting = nullptr;
  EXPECT_EQ(player_settings_on_the_bus(), nlohmann::ordered_json::array());

  plugin.stop();
  EXPECT_EQ(player_settings_on_the_bus(), std::nullopt);
}
