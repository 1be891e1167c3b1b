/*
 * Tests DLNAProtocol without HTTP. call takes a SOAP request envelope and returns the answer
 * envelope, and get_state and set_state read and write state variables by name. A
 * RecordingRenderer on the bus records each command sent to the player as a string. The tests
 * cover initial state, action handlers and what they store, kept poll answers, failures that must
 * leave state untouched, and thread counts by name.
 */
#include "tolvex_protocol/dlna/dlna_protocol.h"

#include "log/log.h"
#include "support/eventually.h"
#include "support/thread_names.h"
#include "support/recording_renderer.h"
#include "tolvex_protocol/dlna/dlna_fixture.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace protocol {
namespace {

using tests::envelope;
using test_support::threads_named;

// Answer envelopes carry no XML declaration, unlike requests built by tests::envelope.
const std::string ENVELOPE_HEAD =
    "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>";
const std::string ENVELOPE_TAIL = "</s:Body></s:Envelope>";

// Thread names are set by the threads themselves, a moment after they start.
bool threads_become(const std::string& name, int count) {
  // Polls the count for up to one second.
  return test_support::eventually([&] { return threads_named(name) == count; }, std::chrono::seconds(1));
}

// What the "Protocol" logger writes at error level or above while this lives.
class ErrorLines {
 public:
  // The ring buffer keeps the last 16 formatted lines at error level or above; it is added to the
  // Protocol logger's sinks and removed again by identity.
  ErrorLines() {
    sink_->set_level(spdlog::level::err);
    logging::get("Protocol")->sinks().push_back(sink_);
  }
  ~ErrorLines() {
    auto& sinks = logging::get("Protocol")->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }
  std::vector<std::string> lines() { return sink_->last_formatted(); }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
};

class DLNAProtocolTest : public ::testing::Test {
 protected:
  std::string call(const std::string& service, const std::string& action, const std::string& args = "") {
    // Every action gets InstanceID 0 in front of its own arguments.
    return protocol->call(envelope(service, action, "<InstanceID>0</InstanceID>" + args));
  }
  // The state value as text, the form it takes in answers and events.
  std::string text(const std::string& name) { return to_text(protocol->get_state(name)); }

  tests::ConfigDir config;
  std::shared_ptr<tests::RecordingRenderer> renderer = std::make_shared<tests::RecordingRenderer>();
  // Registers the recording renderer as the answer to get_renderer, so commands reach it; remove()
  // takes it off.
  tests::OnBus<renderer::Renderer> on_bus{"get_renderer", renderer};
  std::shared_ptr<DLNAProtocol> protocol = std::make_shared<DLNAProtocol>();
};

TEST_F(DLNAProtocolTest, InitialStateFromDescriptionsAndInitState) {
  const std::vector<std::pair<const char*, const char*>> expected = {
      {"PlaybackStorageMedium", "None"}, {"RelativeCounterPosition", "2147483647"},
      {"AbsoluteCounterPosition", "2147483647"}, {"TransportPlaySpeed", "1"}, {"CurrentPlayMode", "NORMAL"},
      {"TransportStatus", "OK"}, {"A_ARG_TYPE_Direction", "Output"}, {"CurrentConnectionIDs", "0"},
  };
  for (const auto& [name, value] : expected) EXPECT_EQ(text(name), value) << name;
  // TransportPlaySpeed is held as the string "1", not a number.
  EXPECT_EQ(protocol->get_state("TransportPlaySpeed"), StateValue(std::string("1")));

  std::ifstream csv(XMLPath::PROTOCOL_INFO());
  std::stringstream raw;
  raw << csv.rdbuf();
  // The file ends with a newline that SinkProtocolInfo does not keep.
  ASSERT_EQ(raw.str().back(), '\n');
  EXPECT_EQ(text("SinkProtocolInfo"), raw.str().substr(0, raw.str().size() - 1));

  // Every variable the program sets or reads by name is declared.
  for (const char* name :
       {"TransportState", "TransportStatus", "CurrentMediaDuration", "CurrentTrackDuration", "CurrentTrack",
        "NumberOfTracks", "CurrentPlayMode", "TransportPlaySpeed", "RelativeCounterPosition",
        "AbsoluteCounterPosition", "PlaybackStorageMedium", "RelativeTimePosition", "AbsoluteTimePosition",
        "CurrentTrackURI", "CurrentTrackMetaData", "CurrentTrackTitle", "DisplayCurrentSubtitle", "Volume", "Mute",
        "A_ARG_TYPE_Direction", "SinkProtocolInfo", "CurrentConnectionIDs"}) {
    EXPECT_NO_THROW(protocol->get_state(name)) << name;
  }
  // Unknown names throw out_of_range when read and when written.
  EXPECT_THROW(protocol->set_state("NoSuchVariable", std::string("x")), std::out_of_range);
  EXPECT_THROW(protocol->get_state("NoSuchVariable"), std::out_of_range);
}

// Both a missing description file and one naming an unknown service type fail at construction.
TEST_F(DLNAProtocolTest, ConstructionFailsWhenTheDescriptionCannotBeLoaded) {
  EXPECT_ANY_THROW(DLNAProtocol(config.path() / "missing.xml"));
  const auto unknown = config.path() / "Unknown.xml";
  std::ofstream(unknown) << "<root xmlns=\"urn:schemas-upnp-org:device-1-0\"><serviceType>"
                            "urn:schemas-upnp-org:service:NoSuchService:1</serviceType></root>";
  EXPECT_ANY_THROW(DLNAProtocol{unknown});
}

TEST_F(DLNAProtocolTest, GetTransportInfoAfterStart) {
  protocol->start();
  EXPECT_EQ(call("AVTransport", "GetTransportInfo"),
            ENVELOPE_HEAD +
                "<u:GetTransportInfoResponse xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\">"
                "<CurrentTransportState>STOPPED</CurrentTransportState><CurrentTransportStatus>OK"
                "</CurrentTransportStatus><CurrentSpeed>1</CurrentSpeed></u:GetTransportInfoResponse>" +
                ENVELOPE_TAIL);
  // Neither start nor a query sends anything to the player.
  EXPECT_TRUE(renderer->commands().empty());
}

TEST_F(DLNAProtocolTest, SetVolumeStoresTheTextAndPassesTheNumber) {
  EXPECT_EQ(call("RenderingControl", "SetVolume", "<Channel>Master</Channel><DesiredVolume>35</DesiredVolume>"),
            ENVELOPE_HEAD + "<u:SetVolumeResponse xmlns:u=\"urn:schemas-upnp-org:service:RenderingControl:1\"/>" +
                ENVELOPE_TAIL);
  // SetVolume stores the request's text "35", while the renderer gets the number.
  EXPECT_EQ(protocol->get_state_volume(), StateValue(std::string("35")));
  EXPECT_EQ(renderer->commands(), std::vector<std::string>{"set_media_volume 35"});
  protocol->set_state_volume(35);
  // The setter stores an integer instead, yet GetVolume prints both alike.
  EXPECT_EQ(protocol->get_state_volume(), StateValue(35LL));
  EXPECT_NE(call("RenderingControl", "GetVolume", "<Channel>Master</Channel>").find("<CurrentVolume>35</CurrentVolume>"),
            std::string::npos);
}

// Only a literal 0 unmutes; "false", an empty element or a missing one all mute.
TEST_F(DLNAProtocolTest, SetMuteUnmutesOnlyForZero) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<DesiredMute>0</DesiredMute>", "set_media_mute false"},
      {"<DesiredMute>1</DesiredMute>", "set_media_mute true"},
      {"<DesiredMute>false</DesiredMute>", "set_media_mute true"},
      {"<DesiredMute/>", "set_media_mute true"},
      {"", "set_media_mute true"},
  };
  for (const auto& [args, command] : cases) {
    call("RenderingControl", "SetMute", "<Channel>Master</Channel>" + args);
    EXPECT_EQ(renderer->commands().back(), command) << args;
  }
}

TEST_F(DLNAProtocolTest, SetAVTransportURIWithMetadata) {
  const std::string didl =
      "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\">"
      "<item id=\"0\"><dc:title>Sintel</dc:title></item></DIDL-Lite>";
  std::string escaped;
  // Escapes the DIDL-Lite as it travels inside the SOAP argument.
  for (char c : didl) escaped += c == '<' ? "&lt;" : c == '>' ? "&gt;" : c == '&' ? "&amp;" : std::string(1, c);
  // A position set before must be reset by a new URI, as checked below.
  protocol->set_state_position("0:10:00");
  call("AVTransport", "SetAVTransportURI",
       "<CurrentURI>http://10.77.0.2/sintel.mkv</CurrentURI><CurrentURIMetaData>" + escaped + "</CurrentURIMetaData>");

  // The title comes from dc:title and the player is told to resume after the URL is set.
  EXPECT_EQ(renderer->commands(), (std::vector<std::string>{"set_media_url http://10.77.0.2/sintel.mkv 0",
                                                             "set_media_title Sintel", "set_media_resume"}));
  EXPECT_EQ(text("CurrentTrackTitle"), "Sintel");
  // Metadata is stored unescaped, both for the current track and the transport URI.
  EXPECT_EQ(text("CurrentTrackMetaData"), didl);
  EXPECT_EQ(text("AVTransportURIMetaData"), didl);
  EXPECT_EQ(text("CurrentTrackURI"), "http://10.77.0.2/sintel.mkv");
  EXPECT_EQ(text("TransportState"), "PAUSED_PLAYBACK");
  EXPECT_EQ(text("TransportStatus"), "OK");
  EXPECT_EQ(text("RelativeTimePosition"), "00:00:00");
  EXPECT_EQ(text("AbsoluteTimePosition"), "00:00:00");
}

// Missing, empty or blank metadata falls back to the friendly name silently, while unreadable
// metadata also falls back but logs an error.
TEST_F(DLNAProtocolTest, SetAVTransportURIWithoutUsableMetadataTakesTheFriendlyName) {
  Setting::set_temp_friendly_name("Living Room");
  struct Case {
    std::string metadata;
    bool error_logged;  // no metadata at all is normal; unreadable metadata is worth a line
  };
  const std::vector<Case> cases = {
      {"<CurrentURIMetaData/>", false},
      {"", false},
      {"<CurrentURIMetaData> </CurrentURIMetaData>", false},
      {"<CurrentURIMetaData>NOT_IMPLEMENTED</CurrentURIMetaData>", true},
  };
  for (const auto& c : cases) {
    ErrorLines errors;
    call("AVTransport", "SetAVTransportURI", "<CurrentURI>http://10.77.0.2/a.mp3</CurrentURI>" + c.metadata);
    EXPECT_EQ(text("CurrentTrackTitle"), "Living Room") << c.metadata;
    // The title is the next-to-last command, before the resume that ends the sequence.
    EXPECT_EQ(renderer->commands().at(renderer->commands().size() - 2), "set_media_title Living Room");
    EXPECT_EQ(text("TransportState"), "PAUSED_PLAYBACK");
    EXPECT_EQ(!errors.lines().empty(), c.error_logged) << c.metadata;
  }
  // Unreadable metadata is still stored as sent.
  EXPECT_EQ(text("CurrentTrackMetaData"), "NOT_IMPLEMENTED");
}

TEST_F(DLNAProtocolTest, TransportActions) {
  struct Case {
    const char* action;
    std::string args;
    std::string command;
    std::string state;
  };
  // Starts from an error status and a loaded URL, so Play must reset the status.
  protocol->set_state("TransportStatus", std::string("ERROR_OCCURRED"));
  protocol->set_state_url("http://10.77.0.2/a.mp4");
  const std::vector<Case> cases = {
      {"Play", "<Speed>1</Speed>", "set_media_resume", "PLAYING"},
      {"Seek", "<Unit>REL_TIME</Unit><Target>0:01:30</Target>", "set_media_position 0:01:30", "PLAYING"},
      {"Pause", "", "set_media_pause", "PAUSED_PLAYBACK"},
      {"Stop", "", "set_media_stop", "STOPPED"},
  };
  for (const auto& c : cases) {
    call("AVTransport", c.action, c.args);
    EXPECT_EQ(renderer->commands().back(), c.command) << c.action;
    EXPECT_EQ(text("TransportState"), c.state) << c.action;
  }
  // The seek target is stored in both position variables and in A_ARG_TYPE_SeekTarget.
  EXPECT_EQ(text("RelativeTimePosition"), "0:01:30");
  EXPECT_EQ(text("AbsoluteTimePosition"), "0:01:30");
  EXPECT_EQ(text("A_ARG_TYPE_SeekTarget"), "0:01:30");
  EXPECT_EQ(text("TransportStatus"), "OK");  // set by Play, left alone by Pause and Stop
}

// Actions without a handler of their own answer from the state variables named in their output
// arguments and send no command to the player.
TEST_F(DLNAProtocolTest, ActionsWithoutHandlerAnswerFromTheStateTable) {
  protocol->set_state_mute(true);
  EXPECT_EQ(call("RenderingControl", "GetMute", "<Channel>Master</Channel>"),
            ENVELOPE_HEAD + "<u:GetMuteResponse xmlns:u=\"urn:schemas-upnp-org:service:RenderingControl:1\">"
                            "<CurrentMute>1</CurrentMute></u:GetMuteResponse>" + ENVELOPE_TAIL);
  EXPECT_EQ(call("AVTransport", "GetTransportSettings"),
            ENVELOPE_HEAD + "<u:GetTransportSettingsResponse xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\">"
                            "<PlayMode>NORMAL</PlayMode><RecQualityMode>NOT_IMPLEMENTED</RecQualityMode>"
                            "</u:GetTransportSettingsResponse>" + ENVELOPE_TAIL);
  EXPECT_TRUE(renderer->commands().empty());
  EXPECT_NE(protocol->call(envelope("ConnectionManager", "GetProtocolInfo", ""))
                .find("<Sink>http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;"),
            std::string::npos);
}

// Polls are answered from a kept answer until a value is stored: every store, from a setter
// or a handler, shows in the next answer.
TEST_F(DLNAProtocolTest, RepeatedPollsFollowEveryStoredValue) {
  // Each poll goes through call, the same path a control request takes.
  const auto position = [&] { return call("AVTransport", "GetPositionInfo"); };
  const auto with_time = [](std::string answer, const std::string& time) {
    return answer.find("<RelTime>" + time + "</RelTime><AbsTime>" + time + "</AbsTime>") != std::string::npos;
  };
  const std::string first = position();
  // With nothing stored between them, two polls give identical answers.
  EXPECT_EQ(position(), first);
  protocol->set_state_position("0:00:05");
  EXPECT_TRUE(with_time(position(), "0:00:05"));
  EXPECT_TRUE(with_time(position(), "0:00:05"));
  protocol->set_state_position("0:00:06");
  EXPECT_TRUE(with_time(position(), "0:00:06"));

  const auto transport = [&] { return call("AVTransport", "GetTransportInfo"); };
  EXPECT_NE(transport().find("<CurrentTransportState>STOPPED<"), std::string::npos);
  protocol->set_state_play();
  EXPECT_NE(transport().find("<CurrentTransportState>PLAYING<"), std::string::npos);
  protocol->set_state_mute(true);
  const std::string muted = call("RenderingControl", "GetMute", "<Channel>Master</Channel>");
  // A store made by an action handler also replaces the kept answer.
  call("RenderingControl", "SetMute", "<Channel>Master</Channel><DesiredMute>0</DesiredMute>");
  EXPECT_NE(call("RenderingControl", "GetMute", "<Channel>Master</Channel>"), muted);
}

// Polls on other threads keep and replace answers meanwhile: none of them may bring back an
// answer older than the last stored value.
TEST_F(DLNAProtocolTest, ConcurrentPollsNeverAnswerAnOldPosition) {
  std::atomic<bool> done{false};
  std::vector<std::thread> pollers;
  // Three threads poll nonstop, keeping and replacing answers while the main thread stores.
  for (int i = 0; i < 3; ++i) {
    pollers.emplace_back([&] {
      while (!done) call("AVTransport", "GetPositionInfo");
    });
  }
  std::string stale;
  for (int second = 0; second < 2000 && stale.empty(); ++second) {
    // Each pass stores a new time, "0:10000", "0:10001" and so on, so any older answer is told
    // apart.
    const std::string time = "0:" + std::to_string(10000 + second);
    protocol->set_state_position(time);
    const std::string answer = call("AVTransport", "GetPositionInfo");
    // Records the first answer lacking the time just stored and ends the loop.
    if (answer.find("<RelTime>" + time + "</RelTime>") == std::string::npos) stale = time + " stored, answered " + answer;
  }
  done = true;
  for (auto& poller : pollers) poller.join();
  EXPECT_EQ(stale, "");
}

// A failed action leaves no input of its own in the state: GetVolume must not answer a volume
// the player never got.
TEST_F(DLNAProtocolTest, FailuresThrowAndStoreNoInputs) {
  const std::string volume = text("Volume");
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"undeclared action", envelope("AVTransport", "Record", "<InstanceID>0</InstanceID>")},
      {"unregistered service", envelope("Printer", "Print", "")},
      {"not XML", "<s:Envelope"},
      {"volume not a number", envelope("RenderingControl", "SetVolume", "<DesiredVolume>loud</DesiredVolume>")},
  };
  for (const auto& [what, body] : cases) EXPECT_ANY_THROW(protocol->call(body)) << what;
  // Even the SetVolume with a non-numeric volume left the stored value as it was.
  EXPECT_EQ(text("Volume"), volume);

  // With no renderer on the bus, SetVolume fails and again stores nothing.
  on_bus.remove();
  EXPECT_ANY_THROW(call("RenderingControl", "SetVolume", "<DesiredVolume>40</DesiredVolume>"));
  EXPECT_EQ(text("Volume"), volume);
}

TEST_F(DLNAProtocolTest, SettersAndGettersMapOntoVariables) {
  protocol->set_state_duration("0:42:00");
  protocol->set_state_position("0:00:05");
  // A speed of 1.5 is stored as the fraction "3/2".
  protocol->set_state_speed(1.5);
  protocol->set_state_url("http://10.77.0.2/x");
  protocol->set_state_transport_error();
  EXPECT_EQ(text("CurrentTrackDuration"), "0:42:00");
  EXPECT_EQ(protocol->get_state_duration(), StateValue(std::string("0:42:00")));
  // The position setter writes AbsoluteTimePosition.
  EXPECT_EQ(text("AbsoluteTimePosition"), "0:00:05");
  EXPECT_EQ(protocol->get_state_position(), StateValue(std::string("0:00:05")));
  EXPECT_EQ(protocol->get_state_speed(), StateValue(std::string("3/2")));
  EXPECT_EQ(protocol->get_state_url(), StateValue(std::string("http://10.77.0.2/x")));
  // Setting a URL alone leaves the transport STOPPED; the error setter sets the status, and eof
  // puts it back to OK.
  EXPECT_EQ(protocol->get_state_transport_state(), StateValue(std::string("STOPPED")));
  EXPECT_EQ(protocol->get_state_transport_status(), StateValue(std::string("ERROR_OCCURRED")));
  protocol->set_state_eof();
  EXPECT_EQ(protocol->get_state_transport_status(), StateValue(std::string("OK")));

  // Booleans pass as they are, integers count as shown when nonzero, and strings when non-empty,
  // so "0" shows.
  const std::vector<std::pair<StateValue, bool>> subtitle = {
      {false, false}, {true, true}, {0LL, false}, {2LL, true}, {std::string(), false}, {std::string("0"), true}};
  for (const auto& [stored, shown] : subtitle) {
    protocol->set_state("DisplayCurrentSubtitle", stored);
    EXPECT_EQ(protocol->get_state_display_subtitle(), StateValue(shown)) << to_text(stored);
  }
}

TEST_F(DLNAProtocolTest, ExactlyOneEventThreadAcrossStartsAndStops) {
  const int before = threads_named("DLNA_EVENT");
  protocol->start();
  // A second start must not add a second event thread.
  protocol->start();
  EXPECT_TRUE(threads_become("DLNA_EVENT", before + 1));
  protocol->stop();
  protocol->start();
  EXPECT_TRUE(threads_become("DLNA_EVENT", before + 1));
  // reload keeps a single event thread.
  protocol->reload();
  EXPECT_TRUE(threads_become("DLNA_EVENT", before + 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(threads_named("DLNA_EVENT"), before + 1);
  protocol->stop();
  // Checked at once without waiting, so stop ends the thread before it returns; it also leaves the
  // transport STOPPED.
  EXPECT_EQ(threads_named("DLNA_EVENT"), before);
  EXPECT_EQ(text("TransportState"), "STOPPED");
}

// The handler builds a protocol for a request when none is on the bus: that one must not
// leave threads behind, so the NOTIFY pool exists only while a protocol runs.
// NOTIFY threads exist only while deliveries wait: none for a protocol that has nothing to send,
// some while a subscriber is served, none again once they have lingered idle, and none after a
// stop.
TEST_F(DLNAProtocolTest, DeliveryThreadsOnlyWhileDeliveriesWait) {
  const int before = threads_named("DLNA_NOTIFY");
  protocol->start();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the first cycle has run
  // No subscriber means nothing to deliver, so no NOTIFY thread has been started.
  EXPECT_EQ(threads_named("DLNA_NOTIFY"), before);

  tests::NotifySink sink;
  auto subscription = protocol->add_subscribe("AVTransport", sink.url(), 1800);
  protocol->release_subscriber(subscription.added);
  ASSERT_EQ(sink.wait_for(1).size(), 1u);
  // Threads that served the first event end after lingering idle, within 5 s here.
  EXPECT_TRUE(test_support::eventually([&] { return threads_named("DLNA_NOTIFY") == before; },
                                       std::chrono::seconds(5)));

  protocol->set_state_transport("PLAYING");
  ASSERT_EQ(sink.wait_for(2).size(), 2u);
  protocol->stop();
  // Checked at once after stop, with no waiting.
  EXPECT_EQ(threads_named("DLNA_NOTIFY"), before);
}

}  // namespace
}  // namespace protocol
