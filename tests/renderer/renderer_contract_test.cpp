/*
 * Checks the base renderer::Renderer. It covers the sorted media commands it exposes and the
 * forwarders that pass state to whatever protocol the bus returns for "get_protocol". It also
 * covers the stop event, and how command channels fill in missing arguments and reject wrong ones.
 * RecordingProtocol logs each call as "name=value", so a test can compare the whole call sequence
 * at once. OnBus keeps the recording protocol answering "get_protocol" while that object lives.
 */
#include "protocol/protocol.h"
#include "renderer/renderer.h"
#include "support/on_bus.h"
#include "support/recording_bus.h"

#include <gtest/gtest.h>

namespace {

// A protocol that records what the renderer's forwarders hand it.
class RecordingProtocol : public protocol::Protocol {
 public:
  void set_state_display_subtitle(bool data) override { seen.push_back("display_subtitle=" + std::to_string(data)); }
  void set_state_volume(long long data) override { seen.push_back("volume=" + std::to_string(data)); }
  void set_state(const std::string& name, const protocol::StateValue& value) override {
    seen.push_back(name + "=" + protocol::to_text(value));
  }
  // Returns text built from the name, so the test can see that the forwarder returned the
  // protocol's own value.
  protocol::StateValue get_state(const std::string& name) override { return "state of " + name; }
  std::vector<std::string> seen;
};

}  // namespace

TEST(RendererContract, MethodsAreTheMediaCommandsSorted) {
  renderer::Renderer r;
  EXPECT_EQ(r.methods().names(), (std::vector<std::string>{
                             "set_media_mute", "set_media_next", "set_media_pause", "set_media_position", "set_media_resume",
                             "set_media_speed", "set_media_stop", "set_media_sub_file", "set_media_sub_show",
                             "set_media_text", "set_media_title", "set_media_url", "set_media_volume"}));
  // The default renderer_setting is present and builds an empty menu.
  EXPECT_TRUE(r.renderer_setting->build_menu().empty());
}

TEST(RendererContract, ForwardersReachTheCurrentProtocolUnderItsNames) {
  auto recording = std::make_shared<RecordingProtocol>();
  test_support::OnBus<protocol::Protocol> on_bus("get_protocol", recording);
  renderer::Renderer r;
  // The renderer's set_state_subtitle arrives as the protocol's set_state_display_subtitle.
  r.set_state_subtitle(true);
  r.set_state_volume(35);
  // 1LL makes the StateValue hold a long long, which prints as "1".
  r.set_state("CurrentTrack", 1LL);
  EXPECT_EQ(recording->seen, (std::vector<std::string>{"display_subtitle=1", "volume=35", "CurrentTrack=1"}));
  EXPECT_EQ(protocol::to_text(r.get_state("Volume")), "state of Volume");
}

TEST(RendererContract, WithoutProtocolForwardersDoNothingAndGetStateIsEmpty) {
  renderer::Renderer r;
  r.set_state_volume(50);
  EXPECT_EQ(protocol::to_text(r.get_state("TransportState")), "");
  // With no protocol on the bus, get_state returns empty text, yet protocol() still returns an
  // object whose transport state is the base default "STOPPED".
  EXPECT_EQ(protocol::to_text(r.protocol()->get_state_transport_state()), "STOPPED");
}

TEST(RendererContract, StopPublishesAvStopEvenWhenNeverStarted) {
  // Only "renderer_av_stop" is observed. Two stops give two events, including the stop before any
  // start.
  RecordingBus recorder({"renderer_av_stop"});
  renderer::Renderer r;
  r.stop();
  EXPECT_FALSE(r.running);
  r.start();
  EXPECT_TRUE(r.running);
  r.stop();
  EXPECT_EQ(recorder.calls().size(), 2u);
}

TEST(RendererContract, CommandChannelsTakeOptionalArgumentsAndRefuseWrongKinds) {
  struct Recording : renderer::Renderer {
    void set_media_url(const std::string& url, const std::string& start) override { seen.push_back(url + "@" + start); }
    void set_media_text(const std::string& text, int ms) override { seen.push_back(text + "/" + std::to_string(ms)); }
    void set_media_volume(int v) override { seen.push_back("volume " + std::to_string(v)); }
    std::vector<std::string> seen;
  } r;
  // A command found by name is called with positional args and keyword args. A missing start for
  // set_media_url becomes "0", and a missing time for set_media_text becomes 1000.
  r.methods().find("set_media_url")(bus::args("http://h/a.mp3"), {});
  r.methods().find("set_media_url")(bus::args("http://h/a.mp3", "0:10:00"), {});
  r.methods().find("set_media_text")(bus::args("hello"), {});
  r.methods().find("set_media_volume")(bus::args(35), {});
  // Volume accepts both int and long long, but text such as "35" throws bus::BusTypeError.
  r.methods().find("set_media_volume")(bus::args(36LL), {});
  EXPECT_THROW(r.methods().find("set_media_volume")(bus::args("35"), {}), bus::BusTypeError);
  EXPECT_EQ(r.seen, (std::vector<std::string>{"http://h/a.mp3@0", "http://h/a.mp3@0:10:00", "hello/1000",
                                              "volume 35", "volume 36"}));
}
