// The media controls on a private session bus (a dbus-daemon of the test's own), over the DLNA
// protocol with a recording renderer: what a desktop client reads, and its commands reaching
// the renderer through the protocol's actions.
#include "mpris/mpris_plugin.h"
#include "mpris/session.h"

#include "log/log.h"
#include "support/eventually.h"
#include "support/on_bus.h"
#include "support/recording_renderer.h"
#include "support/temp_dir.h"
#include "support/thread_names.h"
#include "tolvex_protocol/dlna/dlna_protocol.h"

#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace mpris {
namespace {

// The MPRIS player interface that property reads, method calls and the Seeked signal use by
// default.
constexpr const char* PLAYER = "org.mpris.MediaPlayer2.Player";
// The bus name the tested plugin must own; a second instance is reached at this name plus
// ".instance" and the process id.
constexpr const char* NAME = "org.mpris.MediaPlayer2.tolvex";
// Microseconds per second, the unit of MPRIS positions and lengths.
constexpr std::int64_t S = 1000000;

using test_support::eventually;
using Dict = std::map<std::string, sdbus::Variant>;

// The session built into this test, in place of the module beside libtolvex-core.
std::unique_ptr<Controls> connect_here(const std::string& address) { return std::make_unique<Session>(address); }

// A session bus of the test's own, gone with it.
class PrivateBus {
 public:
  // Starts dbus-daemon as a child and keeps the address it prints; the constructor blocks until
  // that first line arrives.
  PrivateBus() {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    // In the child, stdout becomes the pipe's write end before exec, so --print-address writes
    // into the pipe; if exec fails the child exits with 127.
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address", nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    char line[512] = {};
    FILE* reader = ::fdopen(out[0], "r");
    // The parent has closed its own write end, so fgets returns null at end of file when the child
    // exits without printing, and the constructor throws.
    if (!std::fgets(line, sizeof line, reader)) throw std::runtime_error("dbus-daemon printed no address");
    std::fclose(reader);
    address = line;
    // Strips the newline that fgets keeps.
    address.erase(address.find_last_not_of("\n") + 1);
  }
  ~PrivateBus() { end(); }
  // Terminates the daemon and reaps it; pid_ becomes -1 so a later call, the destructor's after an
  // explicit end included, does nothing.
  void end() {
    if (pid_ < 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Copies are deleted, since two copies would kill and wait for the same child.
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  std::string address;

 private:
  pid_t pid_ = -1;
};

// What the "MPRIS" logger writes while this lives.
class LogLines {
 public:
  // Adds a 64-line ring buffer sink to the MPRIS logger for this object's lifetime; the destructor
  // removes that same sink.
  LogLines() { logging::get("MPRIS")->sinks().push_back(sink_); }
  ~LogLines() {
    auto& sinks = logging::get("MPRIS")->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }
  // Counts the buffered lines that contain the text; the buffer keeps only the newest 64.
  int count(const std::string& text) {
    const auto lines = sink_->last_formatted();
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const auto& l) { return l.find(text) != std::string::npos; }));
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
};

// A desktop client: reads properties, calls methods and records the signals it hears.
class Desktop {
 public:
  // Connects to the given address and proxies the MPRIS object path under the given name; handlers
  // are registered before finishRegistration, and the event loop runs on its own thread, so
  // handlers run off the test thread and take the mutex.
  explicit Desktop(const std::string& address, const std::string& name = NAME)
      : connection_(sdbus::createSessionBusConnectionWithAddress(address)),
        proxy_(sdbus::createProxy(*connection_, name, "/org/mpris/MediaPlayer2")) {
    proxy_->uponSignal("PropertiesChanged")
        .onInterface("org.freedesktop.DBus.Properties")
        .call([this](const std::string& interface, const Dict& changed, const std::vector<std::string>&) {
          std::lock_guard lock(mutex_);
          for (const auto& [property, value] : changed) heard_.push_back(interface + " " + property);
        });
    proxy_->uponSignal("Seeked").onInterface(PLAYER).call([this](std::int64_t position) {
      std::lock_guard lock(mutex_);
      seeked_.push_back(position);
    });
    proxy_->finishRegistration();
    connection_->enterEventLoopAsync();
  }
  // The event loop is stopped in the destructor body, before the members are destroyed.
  ~Desktop() { connection_->leaveEventLoop(); }

  sdbus::Variant get(const std::string& property, const std::string& interface = PLAYER) {
    return proxy_->getProperty(property).onInterface(interface);
  }
  std::string status() { return get("PlaybackStatus").get<std::string>(); }
  Dict metadata() { return get("Metadata").get<Dict>(); }
  void call(const std::string& method) { proxy_->callMethod(method).onInterface(PLAYER); }
  sdbus::IProxy& proxy() { return *proxy_; }

  // Only changes on the Player interface count.
  bool heard(const std::string& property) {
    std::lock_guard lock(mutex_);
    return std::find(heard_.begin(), heard_.end(), std::string(PLAYER) + " " + property) != heard_.end();
  }
  std::vector<std::int64_t> seeked() {
    std::lock_guard lock(mutex_);
    return seeked_;
  }

 private:
  std::unique_ptr<sdbus::IConnection> connection_;
  std::unique_ptr<sdbus::IProxy> proxy_;
  std::mutex mutex_;
  std::vector<std::string> heard_;
  std::vector<std::int64_t> seeked_;
};

// Builds a SOAP envelope for a UPnP service action with InstanceID 0 followed by the given
// argument elements.
std::string envelope(const std::string& service, const std::string& action, const std::string& args) {
  return "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><u:" + action +
         " xmlns:u=\"urn:schemas-upnp-org:service:" + service + ":1\"><InstanceID>0</InstanceID>" + args + "</u:" +
         action + "></s:Body></s:Envelope>";
}

// Escaped with &lt; and &gt; because it travels as text inside the CurrentURIMetaData element.
const std::string DIDL =
    "&lt;DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
    "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\"&gt;&lt;item&gt;&lt;dc:title&gt;Song&lt;/dc:title&gt;"
    "&lt;upnp:artist&gt;Ana&lt;/upnp:artist&gt;&lt;upnp:albumArtURI&gt;http://10.0.0.2/a.jpg&lt;/upnp:albumArtURI&gt;"
    "&lt;/item&gt;&lt;/DIDL-Lite&gt;";

// Members are built in declaration order: config and the private bus first, then the renderer and
// the protocol, each offered on the bus under its name, then the plugin, which gets the bus
// address through a callback.
class MprisSession : public ::testing::Test {
 protected:
  void SetUp() override {
    // The protocol starts before the plugin, and SetUp waits for exactly one MPRIS_THREAD so each
    // test begins with the controls running.
    protocol->start();
    plugin.start();
    ASSERT_TRUE(eventually([] { return test_support::threads_named("MPRIS_THREAD") == 1; }));
  }
  // Stops in the reverse order of SetUp.
  void TearDown() override {
    plugin.stop();
    protocol->stop();
  }

  // Sets the URI with its metadata and then plays, as a DLNA controller would; the renderer is
  // reached only through the protocol.
  void cast() {
    protocol->call(envelope("AVTransport", "SetAVTransportURI",
                            "<CurrentURI>http://10.0.0.2/a.mp3</CurrentURI><CurrentURIMetaData>" + DIDL +
                                "</CurrentURIMetaData>"));
    protocol->call(envelope("AVTransport", "Play", "<Speed>1</Speed>"));
  }
  // Waits up to five seconds for the command to appear among those the recording renderer has
  // seen.
  bool renderer_got(const std::string& command) {
    return eventually([&] {
      const auto seen = renderer->commands();
      return std::find(seen.begin(), seen.end(), command) != seen.end();
    }, std::chrono::seconds(5));
  }

  test_support::ConfigHome config;
  PrivateBus session_bus;
  std::shared_ptr<tests::RecordingRenderer> renderer = std::make_shared<tests::RecordingRenderer>();
  test_support::OnBus<renderer::Renderer> renderer_on_bus{"get_renderer", renderer};
  std::shared_ptr<protocol::DLNAProtocol> protocol = std::make_shared<protocol::DLNAProtocol>();
  test_support::OnBus<protocol::Protocol> protocol_on_bus{"get_protocol", protocol};
  // connect_here opens a Session directly instead of loading a module.
  MprisPlugin plugin{[this] { return std::optional<std::string>(session_bus.address); }, connect_here};
};

TEST_F(MprisSession, IdentifiesItselfAndShowsNoTrackBeforeACast) {
  Desktop desktop(session_bus.address);
  EXPECT_EQ(desktop.get("Identity", "org.mpris.MediaPlayer2").get<std::string>(), "Tolvex");
  EXPECT_EQ(desktop.get("DesktopEntry", "org.mpris.MediaPlayer2").get<std::string>(), "tolvex");
  EXPECT_FALSE(desktop.get("CanQuit", "org.mpris.MediaPlayer2").get<bool>());
  EXPECT_FALSE(desktop.get("CanGoNext").get<bool>());
  EXPECT_TRUE(desktop.get("CanControl").get<bool>());
  EXPECT_FALSE(desktop.get("CanPlay").get<bool>());
  EXPECT_EQ(desktop.status(), "Stopped");
  const Dict metadata = desktop.metadata();
  EXPECT_EQ(metadata.at("mpris:trackid").get<sdbus::ObjectPath>(), "/org/mpris/MediaPlayer2/TrackList/NoTrack");
  EXPECT_FALSE(metadata.contains("xesam:title"));

  // Nothing to play: the desktop is told, and the renderer hears nothing.
  EXPECT_THROW(desktop.call("Play"), sdbus::Error);
  // The failed Play sent no command to the renderer.
  EXPECT_TRUE(renderer->commands().empty());
}

TEST_F(MprisSession, ACastShowsAndTheDesktopPausesItThroughTheProtocol) {
  Desktop desktop(session_bus.address);
  cast();
  // The desktop's view follows the protocol state that the cast set.
  ASSERT_TRUE(eventually([&] { return desktop.status() == "Playing"; }));
  EXPECT_TRUE(eventually([&] { return desktop.heard("PlaybackStatus") && desktop.heard("Metadata"); }));
  const Dict metadata = desktop.metadata();
  EXPECT_EQ(metadata.at("xesam:title").get<std::string>(), "Song");
  EXPECT_EQ(metadata.at("xesam:artist").get<std::vector<std::string>>(), std::vector<std::string>{"Ana"});
  EXPECT_EQ(metadata.at("mpris:artUrl").get<std::string>(), "http://10.0.0.2/a.jpg");
  EXPECT_EQ(metadata.at("xesam:url").get<std::string>(), "http://10.0.0.2/a.mp3");
  EXPECT_NE(metadata.at("mpris:trackid").get<sdbus::ObjectPath>(), "/org/mpris/MediaPlayer2/TrackList/NoTrack");

  // The desktop's Pause becomes a protocol action: the renderer receives set_media_pause and the
  // protocol's transport state changes with it.
  desktop.call("Pause");
  EXPECT_TRUE(renderer_got("set_media_pause"));
  EXPECT_EQ(protocol::to_text(protocol->get_state_transport_state()), "PAUSED_PLAYBACK");
  EXPECT_EQ(desktop.status(), "Paused");

  // PlayPause on a paused track resumes it.
  desktop.call("PlayPause");
  EXPECT_EQ(protocol::to_text(protocol->get_state_transport_state()), "PLAYING");
  desktop.call("Stop");
  EXPECT_TRUE(renderer_got("set_media_stop"));
  EXPECT_EQ(desktop.status(), "Stopped");

  // The player's own report (the end of the media) reaches the desktop without a command.
  protocol->set_state_play();
  EXPECT_TRUE(eventually([&] { return desktop.status() == "Playing"; }));
}

TEST_F(MprisSession, SeeksWithinTheTrackAndSaysWhereItLanded) {
  Desktop desktop(session_bus.address);
  cast();
  // Duration and position set on the protocol make CanSeek true and give Position 10 s and
  // mpris:length 60 s in microseconds.
  protocol->set_state_duration("0:01:00");
  protocol->set_state_position("0:00:10");
  ASSERT_TRUE(eventually([&] { return desktop.get("CanSeek").get<bool>(); }));
  EXPECT_EQ(desktop.get("Position").get<std::int64_t>(), 10 * S);
  EXPECT_EQ(desktop.metadata().at("mpris:length").get<std::int64_t>(), 60 * S);

  // Seek is relative: 10 s plus 5 s sends 0:00:15 to the renderer, and Seeked reports 15 s.
  desktop.proxy().callMethod("Seek").onInterface(PLAYER).withArguments(std::int64_t{5 * S});
  EXPECT_TRUE(renderer_got("set_media_position 0:00:15"));
  EXPECT_TRUE(eventually([&] { return desktop.seeked() == std::vector<std::int64_t>{15 * S}; }));

  // Past the end does nothing; a track id that is not the current one neither.
  desktop.proxy().callMethod("Seek").onInterface(PLAYER).withArguments(std::int64_t{100 * S});
  // The 100 s seek passes the end and sends nothing; this SetPosition names a track other than the
  // current one and is ignored too.
  desktop.proxy().callMethod("SetPosition").onInterface(PLAYER).withArguments(sdbus::ObjectPath("/org/tolvex/track/999"),
                                                                             std::int64_t{30 * S});
  const auto track = desktop.metadata().at("mpris:trackid").get<sdbus::ObjectPath>();
  desktop.proxy().callMethod("SetPosition").onInterface(PLAYER).withArguments(track, std::int64_t{40 * S});
  EXPECT_TRUE(renderer_got("set_media_position 0:00:40"));
  const auto seen = renderer->commands();
  // Exactly two position commands: the relative seek and the valid SetPosition; both rejected
  // calls sent none.
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](const auto& c) { return c.rfind("set_media_position", 0) == 0; }), 2);
  EXPECT_TRUE(eventually([&] { return desktop.seeked() == std::vector<std::int64_t>{15 * S, 40 * S}; }));
}

TEST_F(MprisSession, VolumeBothWays) {
  Desktop desktop(session_bus.address);
  // The MPRIS volume 0.3 becomes percent 30 for the renderer.
  desktop.proxy().setProperty("Volume").onInterface(PLAYER).toValue(0.3);
  EXPECT_TRUE(renderer_got("set_media_volume 30"));
  // The player reports its volume; the desktop hears of it.
  protocol->set_state_volume(55);
  // A protocol volume of 55 reads back as 0.55.
  EXPECT_TRUE(eventually([&] { return desktop.get("Volume").get<double>() == 0.55; }));
  EXPECT_TRUE(eventually([&] { return desktop.heard("Volume"); }));
}

TEST_F(MprisSession, ASecondInstanceTakesANameOfItsOwnAndStopLeavesTheBus) {
  // A second plugin on the same bus is reached under NAME.instance plus the process id, since the
  // first plugin holds NAME.
  MprisPlugin second{[this] { return std::optional<std::string>(session_bus.address); }, connect_here};
  second.start();
  Desktop other(session_bus.address, std::string(NAME) + ".instance" + std::to_string(::getpid()));
  EXPECT_EQ(other.get("Identity", "org.mpris.MediaPlayer2").get<std::string>(), "Tolvex");
  second.stop();
  // After stop the second name is gone from the bus, so reads under it fail.
  EXPECT_THROW(other.get("Identity", "org.mpris.MediaPlayer2"), sdbus::Error);

  plugin.stop();
  // Stopping the first plugin ends its thread and frees NAME too.
  EXPECT_EQ(test_support::threads_named("MPRIS_THREAD"), 0);
  Desktop desktop(session_bus.address);
  EXPECT_THROW(desktop.status(), sdbus::Error);
}

TEST_F(MprisSession, ABusThatGoesAwayEndsTheControlsNotTheService) {
  LogLines log;
  // Killing the daemon must end the controls with one log line and end their thread.
  session_bus.end();
  EXPECT_TRUE(eventually([&] { return log.count("Desktop media controls stopped") == 1; }, std::chrono::seconds(5)));
  // The thread has ended rather than spinning on a dead socket.
  EXPECT_TRUE(eventually([] { return test_support::threads_named("MPRIS_THREAD") == 0; }, std::chrono::seconds(5)));
  // The protocol still serves a cast after the bus is gone: the renderer gets set_media_resume.
  cast();
  EXPECT_TRUE(renderer_got("set_media_resume"));
  plugin.stop();
}

// Three ways the controls are unavailable; in each, start and stop run three times, yet the
// unavailability is logged once and no thread is left.
TEST(MprisWithoutBus, OffWithOneLogLine) {
  struct Case {
    const char* name;
    std::optional<std::string> address;
    Connect connect;
  };
  // A live bus, so the third case fails only for the missing module.
  PrivateBus reachable;
  // This test is no program: no module lies beside it, as when a package left it out.
  const std::vector<Case> cases = {
      {"no session bus", std::nullopt, connect_here},
      {"unreachable bus", std::string("unix:path=/nonexistent/tolvex-bus"), connect_here},
      {"no module to open", reachable.address, connect_through_module}};
  for (const auto& c : cases) {
    LogLines log;
    // The address callback captures the case by reference; c outlives the plugin within the loop
    // body.
    MprisPlugin plugin{[&] { return c.address; }, c.connect};
    for (int run = 0; run < 3; ++run) {
      EXPECT_NO_THROW(plugin.start()) << c.name;
      plugin.stop();
    }
    // One line across three starts: the message is logged once per plugin, not once per start.
    EXPECT_EQ(log.count("Media keys are not available"), 1) << c.name;
    EXPECT_EQ(test_support::threads_named("MPRIS_THREAD"), 0) << c.name;
  }
}

}  // namespace
}  // namespace mpris
