// SOAP control as a control point sees it, over real HTTP: which actions succeed, and which
// answer a UPnP error (a SOAP fault with its code) instead of a success the player never had.

#include "http_client.h"
#include "protocol/handler.h"
#include "server/http_server.h"
#include "support/recording_renderer.h"
#include "tolvex_protocol/dlna/dlna_fixture.h"
#include "tolvex_protocol/dlna/dlna_protocol.h"
#include "tolvex_protocol/dlna/safe_xml.h"
#include "utils/text.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace protocol {
namespace {

constexpr const char* ENVELOPE_NS = "http://schemas.xmlsoap.org/soap/envelope/";
constexpr const char* CONTROL_NS = "urn:schemas-upnp-org:control-1-0";

// The fault parts the tests compare: faultcode and faultstring come from the Fault element, code
// and description from its UPnPError detail.
struct Fault {
  std::string faultcode;
  std::string faultstring;
  int code = 0;
  std::string description;
};

// The fault as a control point reads it; nothing when the body is no UPnP fault.
std::optional<Fault> read_fault(const std::string& body) {
  // A body the XML parser rejects yields nothing instead of an exception, so a test can expect no
  // fault on a reply that is not XML at all.
  xml::Doc doc;
  try {
    doc = xml::parse(body);
  } catch (const xml::ParseError&) {
    return std::nullopt;
  }
  // sub passes a null node through, so the chain Body, Fault, detail, UPnPError can be walked
  // without checking each step; the first missing element makes every later lookup null.
  const auto sub = [](const xmlNode* node, const char* name, const char* ns) {
    return node ? xml::child(node, name, ns) : nullptr;
  };
  // A missing node reads as empty text, so a fault without faultcode or faultstring still parses
  // and then fails the later comparison.
  const auto text = [](const xmlNode* node) { return node ? xml::leading_text(node) : std::string(); };
  const xmlNode* envelope = xmlDocGetRootElement(doc.get());
  if (!envelope || !xml::is_element(envelope, "Envelope", ENVELOPE_NS)) return std::nullopt;
  const xmlNode* fault = sub(sub(envelope, "Body", ENVELOPE_NS), "Fault", ENVELOPE_NS);
  // detail, faultcode and faultstring are looked up with an empty namespace argument, while
  // UPnPError and its children must carry the control namespace.
  const xmlNode* upnp = sub(sub(fault, "detail", ""), "UPnPError", CONTROL_NS);
  const xmlNode* code = sub(upnp, "errorCode", CONTROL_NS);
  const xmlNode* description = sub(upnp, "errorDescription", CONTROL_NS);
  // Only errorCode and errorDescription decide whether a UPnP fault is present; a 500 whose body
  // lacks them reads as no fault.
  if (!code || !description) return std::nullopt;
  // std::stoi throws on an errorCode that is not a number, so such a reply fails the test with an
  // exception instead of reading as no fault; errorCode 701 gives code 701.
  return Fault{text(sub(fault, "faultcode", "")), text(sub(fault, "faultstring", "")), std::stoi(text(code)),
               text(description)};
}

// Members are built in declaration order, so the renderer and protocol exist before their bus
// registrations, and the server comes last.
class ControlOverHttpTest : public ::testing::Test {
 protected:
  // The server must be started before the test body runs, because post builds every URL from
  // bound_port.
  void SetUp() override {
    server.set_root_handler(protocol->handler());
    server.start();
  }
  // Stops the server before the fixture's members are destroyed.
  void TearDown() override { server.stop(); }

  // Every control envelope starts with InstanceID 0, so args holds only the remaining arguments;
  // empty args sends InstanceID alone.
  test::HttpAnswer post(const std::string& service, const std::string& action, const std::string& args) {
    return post_body(service, tests::envelope(service, action, "<InstanceID>0</InstanceID>" + args));
  }
  // Sends the body exactly as given, which lets a test post envelopes that post could not build,
  // such as broken XML.
  test::HttpAnswer post_body(const std::string& service, const std::string& body) {
    return test::perform({.method = "POST",
                          .url = "http://127.0.0.1:" + std::to_string(server.bound_port()) + "/" + service + "/action",
                          .headers = {"Content-Type: text/xml; charset=\"utf-8\""},
                          .body = body});
  }
  // The text of one output of a query action.
  std::string output(const std::string& service, const std::string& action, const std::string& name) {
    // RenderingControl queries also need a Channel, so Master is added for that service and
    // nothing for AVTransport.
    const auto answer = post(service, action, service == "RenderingControl" ? "<Channel>Master</Channel>" : "");
    // A self-closing element counts as empty text; it is checked first because the search for the
    // open and close tags below would not find it.
    if (answer.body.find("<" + name + "/>") != std::string::npos) return "";
    const auto open = answer.body.find("<" + name + ">");
    const auto close = answer.body.find("</" + name + ">");
    // A missing element yields a marker instead of "", so an absent output never equals an
    // expected empty value.
    if (open == std::string::npos || close == std::string::npos) return "<" + name + " missing>";
    // Returns the raw text between the first open tag and the first close tag, still escaped: for
    // name CurrentSpeed in <CurrentSpeed>1</CurrentSpeed>, the text starts at open + 14 and its
    // length is close - open - 14 = 1.
    return answer.body.substr(open + name.size() + 2, close - open - name.size() - 2);
  }

  // Declared first, so it is built before every other member and destroyed after them.
  tests::ConfigDir config;
  std::shared_ptr<tests::RecordingRenderer> renderer = std::make_shared<tests::RecordingRenderer>();
  // The protocol reaches the player through the get_renderer name on the bus, so every command
  // that reaches the player shows up in renderer->commands().
  tests::OnBus<renderer::Renderer> renderer_on_bus{"get_renderer", renderer};
  std::shared_ptr<DLNAProtocol> protocol = std::make_shared<DLNAProtocol>();
  // Tests that want a protocol with no earlier decisions register another DLNAProtocol under the
  // same name in an inner scope.
  tests::OnBus<Protocol> protocol_on_bus{"get_protocol", std::static_pointer_cast<Protocol>(protocol)};
  // Port 0 lets the system choose a free port, which post reads back with bound_port.
  server::AutoPortServer server{"127.0.0.1", 0};
};

// The rows run in order against one protocol: the first two are refused because no URI is loaded
// yet, the first SetAVTransportURI makes later Seek and Play succeed, and the Stop row is why the
// following Play sends set_media_url again.
TEST_F(ControlOverHttpTest, ActionsAnswerSuccessOnlyForWhatWasDone) {
  struct Case {
    const char* service;
    const char* action;
    std::string args;
    bool player_gone;
    int error;  // 0: 200 and a response element
    std::vector<std::string> commands;  // what reached the renderer
  };
  // The metadata is left empty, so the title sent to the renderer comes from the friendly name set
  // below.
  const std::string uri = "<CurrentURI>http://10.77.0.2/a.mp4</CurrentURI><CurrentURIMetaData></CurrentURIMetaData>";
  const std::vector<Case> cases = {
      // No URI set yet: nothing to play or to seek in.
      {"AVTransport", "Play", "<Speed>1</Speed>", false, 701, {}},
      {"AVTransport", "Seek", "<Unit>REL_TIME</Unit><Target>0:01:30</Target>", false, 701, {}},
      {"AVTransport", "SetAVTransportURI", uri, false, 0,
       {"set_media_url http://10.77.0.2/a.mp4 0", "set_media_title Tolvex", "set_media_resume"}},
      {"AVTransport", "SetPlayMode", "<NewPlayMode>NORMAL</NewPlayMode>", false, 0, {}},
      {"AVTransport", "SetPlayMode", "<NewPlayMode>SHUFFLE</NewPlayMode>", false, 712, {}},
      {"AVTransport", "SetPlayMode", "<NewPlayMode>REPEAT_ALL</NewPlayMode>", false, 712, {}},
      {"AVTransport", "SetPlayMode", "", false, 712, {}},
      {"AVTransport", "Seek", "<Unit>REL_TIME</Unit><Target>0:01:30</Target>", false, 0, {"set_media_position 0:01:30"}},
      {"AVTransport", "Seek", "<Unit>ABS_TIME</Unit><Target>00:00:10.5</Target>", false, 0,
       {"set_media_position 00:00:10.5"}},
      {"AVTransport", "Seek", "<Unit>X_DLNA_REL_BYTE</Unit><Target>1000</Target>", false, 710, {}},
      {"AVTransport", "Seek", "<Unit>TRACK_NR</Unit><Target>1</Target>", false, 710, {}},
      {"AVTransport", "Seek", "<Unit>rel_time</Unit><Target>0:01:30</Target>", false, 710, {}},
      {"AVTransport", "Seek", "<Unit>REL_TIME</Unit><Target>soon</Target>", false, 711, {}},
      {"AVTransport", "Seek", "<Unit>ABS_TIME</Unit><Target></Target>", false, 711, {}},
      {"AVTransport", "Seek", "<Unit>REL_TIME</Unit><Target>-0:00:10</Target>", false, 711, {}},
      {"AVTransport", "Next", "", false, 701, {}},
      {"AVTransport", "Previous", "", false, 701, {}},
      {"AVTransport", "Play", "<Speed>1</Speed>", false, 0, {"set_media_resume"}},
      {"AVTransport", "Play", "<Speed>2</Speed>", false, 0, {"set_media_speed 2.000000", "set_media_resume"}},
      {"AVTransport", "Play", "<Speed>4</Speed>", false, 717, {}},
      {"AVTransport", "Play", "<Speed>-1</Speed>", false, 717, {}},
      {"AVTransport", "Play", "<Speed>fast</Speed>", false, 717, {}},
      {"AVTransport", "Play", "", false, 0, {"set_media_resume"}},
      {"AVTransport", "SetAVTransportURI", uri, false, 0,
       {"set_media_url http://10.77.0.2/a.mp4 0", "set_media_title Tolvex", "set_media_resume"}},
      {"AVTransport", "Pause", "", false, 0, {"set_media_pause"}},
      {"AVTransport", "Stop", "", false, 0, {"set_media_stop"}},
      // The stopped player holds nothing: Play loads the media again, and back at normal speed.
      {"AVTransport", "Play", "<Speed>1</Speed>", false, 0,
       {"set_media_url http://10.77.0.2/a.mp4 0", "set_media_speed 1.000000", "set_media_resume"}},
      {"RenderingControl", "SetVolume", "<Channel>Master</Channel><DesiredVolume>30</DesiredVolume>", false, 0,
       {"set_media_volume 30"}},
      // The player is gone (starting, or relaunching after a crash) and does not come back.
      {"AVTransport", "Play", "<Speed>1</Speed>", true, 704, {}},
      {"AVTransport", "SetAVTransportURI", uri, true, 716, {}},
      {"AVTransport", "Pause", "", true, 501, {}},
      {"AVTransport", "Stop", "", true, 501, {}},
      {"AVTransport", "Seek", "<Unit>REL_TIME</Unit><Target>0:00:05</Target>", true, 501, {}},
      {"RenderingControl", "SetVolume", "<Channel>Master</Channel><DesiredVolume>30</DesiredVolume>", true, 501, {}},
      {"RenderingControl", "SetMute", "<Channel>Master</Channel><DesiredMute>1</DesiredMute>", true, 501, {}},
      // Queries never touch the player.
      {"AVTransport", "GetTransportInfo", "", true, 0, {}},
      {"AVTransport", "GetPositionInfo", "", true, 0, {}},
  };
  // Provides the title the protocol sends when the metadata gives none; every expected
  // set_media_title Tolvex depends on it.
  Setting::set_temp_friendly_name("Tolvex");
  for (const auto& c : cases) {
    // Labels each failure with the action, its arguments and whether the player was gone, because
    // several rows share an action.
    const std::string what = std::string(c.action) + " " + c.args + (c.player_gone ? " (player gone)" : "");
    // Set on every row, so a player-gone row does not carry over into the next one.
    renderer->set_player_gone(c.player_gone);
    const size_t before = renderer->commands().size();
    const auto answer = post(c.service, c.action, c.args);
    const auto commands = renderer->commands();
    // Compares only the commands added by this post; the cast turns the saved size into a signed
    // offset for the iterator.
    EXPECT_EQ(std::vector<std::string>(commands.begin() + static_cast<long>(before), commands.end()), c.commands) << what;
    const auto fault = read_fault(answer.body);
    // A success must have status 200, no UPnP fault, and a <action>Response element in the body.
    if (c.error == 0) {
      EXPECT_EQ(answer.status, 200) << what;
      EXPECT_FALSE(fault) << what;
      EXPECT_NE(answer.body.find(std::string(c.action) + "Response"), std::string::npos) << what;
      continue;
    }
    EXPECT_EQ(answer.status, 500) << what;
    ASSERT_TRUE(fault) << what << ": " << answer.body;
    EXPECT_EQ(fault->code, c.error) << what;
    EXPECT_EQ(fault->faultcode, "s:Client") << what;
    EXPECT_EQ(fault->faultstring, "UPnPError") << what;
    // The description is compared with soap::UPnPError's own text, so the test holds no copy of
    // the wording for each code.
    EXPECT_EQ(fault->description, soap::UPnPError(c.error).what()) << what;
    // A fault reply must carry no EXT header value, yet it must still be typed as XML.
    EXPECT_EQ(answer.header("EXT"), "") << what;
    EXPECT_NE(answer.header("Content-Type").find("text/xml"), std::string::npos) << what;
  }
}

// With no URI loaded, a refused Play and Seek must leave the state, the speed and the position as
// they were. With a URI loaded, a refused SetPlayMode and Play must leave NORMAL and speed 1. With
// the player gone, a refused load and volume change must leave the a.mp4 track and the volume.
TEST_F(ControlOverHttpTest, RefusedActionsLeaveTheStateAsItWas) {
  // The starting state and position are read first, so the later checks compare against whatever
  // the protocol starts with instead of fixed values.
  const std::string idle = output("AVTransport", "GetTransportInfo", "CurrentTransportState");
  const std::string start = output("AVTransport", "GetPositionInfo", "RelTime");
  // Both are refused because no URI is loaded; their answers are ignored and only their effect on
  // the queried state is checked.
  post("AVTransport", "Play", "<Speed>2</Speed>");
  post("AVTransport", "Seek", "<Unit>REL_TIME</Unit><Target>0:01:30</Target>");
  EXPECT_EQ(output("AVTransport", "GetTransportInfo", "CurrentTransportState"), idle);
  EXPECT_EQ(output("AVTransport", "GetTransportInfo", "CurrentSpeed"), "1");
  EXPECT_EQ(output("AVTransport", "GetPositionInfo", "RelTime"), start);

  // The checks that follow need a loaded URI, so the test stops here if loading it fails.
  ASSERT_EQ(post("AVTransport", "SetAVTransportURI",
                 "<CurrentURI>http://10.77.0.2/a.mp4</CurrentURI><CurrentURIMetaData></CurrentURIMetaData>")
                .status,
            200);
  post("AVTransport", "SetPlayMode", "<NewPlayMode>SHUFFLE</NewPlayMode>");
  EXPECT_EQ(output("AVTransport", "GetTransportSettings", "PlayMode"), "NORMAL");
  post("AVTransport", "Play", "<Speed>4</Speed>");
  EXPECT_EQ(output("AVTransport", "GetTransportInfo", "CurrentSpeed"), "1");
  EXPECT_EQ(output("AVTransport", "GetTransportInfo", "CurrentTransportState"), "PAUSED_PLAYBACK");

  // While the player is gone, both posts are refused, so the track and media URIs must stay a.mp4
  // and the volume must not become 12.
  renderer->set_player_gone(true);
  post("AVTransport", "SetAVTransportURI", "<CurrentURI>http://10.77.0.2/b.mp4</CurrentURI>");
  post("RenderingControl", "SetVolume", "<Channel>Master</Channel><DesiredVolume>12</DesiredVolume>");
  EXPECT_EQ(output("AVTransport", "GetPositionInfo", "TrackURI"), "http://10.77.0.2/a.mp4");
  EXPECT_EQ(output("AVTransport", "GetMediaInfo", "CurrentURI"), "http://10.77.0.2/a.mp4");
  EXPECT_NE(output("RenderingControl", "GetVolume", "CurrentVolume"), "12");

  // With the player back, a Play at speed 2 succeeds and reads back as 2, so the earlier refusals
  // left nothing in the way.
  renderer->set_player_gone(false);
  ASSERT_EQ(post("AVTransport", "Play", "<Speed>2</Speed>").status, 200);
  EXPECT_EQ(output("AVTransport", "GetTransportInfo", "CurrentSpeed"), "2");
}

TEST_F(ControlOverHttpTest, SpeedIsAlwaysInTheUPnPForm) {
  EXPECT_EQ(output("AVTransport", "GetTransportInfo", "CurrentSpeed"), "1");
  // What mpv reports: a real number; a user's "]" key gives 1.1.
  const std::vector<std::pair<double, std::string>> reported = {{1.0, "1"}, {2.0, "2"}, {0.5, "1/2"}, {1.1, "1"}, {1.5, "3/2"}};
  for (const auto& [factor, text] : reported) {
    protocol->set_state_speed(factor);
    EXPECT_EQ(output("AVTransport", "GetTransportInfo", "CurrentSpeed"), text) << factor;
  }
  // The speed can also be set as text; "1" reads back as "1".
  protocol->set_state_speed(std::string("1"));
  EXPECT_EQ(output("AVTransport", "GetTransportInfo", "CurrentSpeed"), "1");
}

// GetCurrentTransportActions answers what the transport can do from where it is; a refused
// action changes nothing of it.
TEST_F(ControlOverHttpTest, TransportActionsFollowTheState) {
  // Each step posts one action, with the player gone if the step says so, then brings the player
  // back before querying, so the query sees only what the action itself left.
  const std::string uri = "<CurrentURI>http://10.77.0.2/a.mp4</CurrentURI><CurrentURIMetaData></CurrentURIMetaData>";
  struct Step {
    const char* action;
    std::string args;
    bool player_gone;
    std::string actions;
  };
  // Actions is a comma list in a fixed order, empty while nothing is loaded. A Pause refused while
  // the player is gone keeps Pause,Stop,Seek, and a Seek after Stop leaves only Play.
  const std::vector<Step> steps = {
      {"GetTransportInfo", "", false, ""},  // nothing loaded yet
      {"Play", "", false, ""},
      {"SetAVTransportURI", uri, true, ""},
      {"SetAVTransportURI", uri, false, "Play,Stop,Seek"},
      {"Play", "<Speed>1</Speed>", false, "Pause,Stop,Seek"},
      {"Pause", "", true, "Pause,Stop,Seek"},
      {"Pause", "", false, "Play,Stop,Seek"},
      {"Play", "<Speed>1</Speed>", false, "Pause,Stop,Seek"},
      {"Stop", "", false, "Play"},
      {"Seek", "<Unit>REL_TIME</Unit><Target>0:00:05</Target>", false, "Play"},
      {"Play", "<Speed>1</Speed>", false, "Pause,Stop,Seek"},
  };
  for (const auto& step : steps) {
    renderer->set_player_gone(step.player_gone);
    post("AVTransport", step.action, step.args);
    // Restores the player before the query, so a player-gone step cannot affect the answer to
    // GetCurrentTransportActions.
    renderer->set_player_gone(false);
    EXPECT_EQ(output("AVTransport", "GetCurrentTransportActions", "Actions"), step.actions)
        << step.action << " " << step.args << (step.player_gone ? " (player gone)" : "");
  }
  // After the protocol is told the media ended, only Play remains.
  protocol->set_state_eof();
  EXPECT_EQ(output("AVTransport", "GetCurrentTransportActions", "Actions"), "Play");
}

// The next media as a control point queues it: what reaches the renderer, and what GetMediaInfo,
// GetPositionInfo and GetCurrentTransportActions answer after each step. "reported" is the
// renderer telling that the player went on to the next media.
TEST_F(ControlOverHttpTest, NextMediaIsQueuedFollowedAndDropped) {
  // Builds a DIDL-Lite item carrying only a title, escaped so it can travel as text inside a
  // metadata argument.
  const auto didl = [](const std::string& title) {
    return utils::escape_xml("<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
                             "xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><item><dc:title>" +
                             title + "</dc:title></item></DIDL-Lite>");
  };
  const auto set_uri = [&](const std::string& name) {
    return "<CurrentURI>http://10.77.0.2/" + name + ".mp4</CurrentURI><CurrentURIMetaData>" + didl(name) +
           "</CurrentURIMetaData>";
  };
  // An empty name sends empty NextURI and NextURIMetaData, which the steps expect to clear the
  // queue and send set_media_next with no URL.
  const auto set_next = [&](const std::string& name) {
    return name.empty() ? std::string("<NextURI></NextURI><NextURIMetaData></NextURIMetaData>")
                        : "<NextURI>http://10.77.0.2/" + name + ".mp4</NextURI><NextURIMetaData>" + didl(name) +
                              "</NextURIMetaData>";
  };
  const std::string b = "http://10.77.0.2/b.mp4";
  // Each step records what must reach the renderer and what the queries must answer afterwards;
  // current is checked against both CurrentURI and TrackURI.
  struct Step {
    std::string action;  // or "reported"
    std::string args;
    int error;
    std::vector<std::string> commands;
    std::string current;  // GetMediaInfo CurrentURI
    std::string title;    // in GetPositionInfo TrackMetaData
    std::string next;     // GetMediaInfo NextURI
    std::string actions;
  };
  // Next is refused with nothing queued. After SetNextAVTransportURI the actions gain Next, and a
  // Next loads the queued media and empties the queue. New media from SetAVTransportURI and Stop
  // both drop the queued URI, but a URI queued after Stop is kept, and Play then sends url, next
  // and resume in that order.
  const std::vector<Step> steps = {
      {"Next", "", 701, {}, "", "", "", ""},
      {"SetAVTransportURI", set_uri("a"), 0,
       {"set_media_url http://10.77.0.2/a.mp4 0", "set_media_title a", "set_media_resume"},
       "http://10.77.0.2/a.mp4", "a", "", "Play,Stop,Seek"},
      {"Play", "<Speed>1</Speed>", 0, {"set_media_resume"}, "http://10.77.0.2/a.mp4", "a", "", "Pause,Stop,Seek"},
      {"SetNextAVTransportURI", set_next("b"), 0, {"set_media_next " + b + " b"}, "http://10.77.0.2/a.mp4", "a", b,
       "Pause,Stop,Seek,Next"},
      // The player went on to b: it is the current media now, and nothing is queued.
      {"reported", b, 0, {}, b, "b", "", "Pause,Stop,Seek"},
      {"SetNextAVTransportURI", set_next("c"), 0, {"set_media_next http://10.77.0.2/c.mp4 c"}, b, "b",
       "http://10.77.0.2/c.mp4", "Pause,Stop,Seek,Next"},
      {"SetNextAVTransportURI", set_next(""), 0, {"set_media_next "}, b, "b", "", "Pause,Stop,Seek"},
      {"SetNextAVTransportURI", set_next("c"), 0, {"set_media_next http://10.77.0.2/c.mp4 c"}, b, "b",
       "http://10.77.0.2/c.mp4", "Pause,Stop,Seek,Next"},
      {"Next", "", 0, {"set_media_url http://10.77.0.2/c.mp4 0", "set_media_title c", "set_media_resume"},
       "http://10.77.0.2/c.mp4", "c", "", "Play,Stop,Seek"},
      {"SetNextAVTransportURI", set_next("d"), 0, {"set_media_next http://10.77.0.2/d.mp4 d"},
       "http://10.77.0.2/c.mp4", "c", "http://10.77.0.2/d.mp4", "Play,Stop,Seek,Next"},
      // New media replaces the queue with it.
      {"SetAVTransportURI", set_uri("e"), 0,
       {"set_media_url http://10.77.0.2/e.mp4 0", "set_media_title e", "set_media_resume"},
       "http://10.77.0.2/e.mp4", "e", "", "Play,Stop,Seek"},
      {"SetNextAVTransportURI", set_next("f"), 0, {"set_media_next http://10.77.0.2/f.mp4 f"},
       "http://10.77.0.2/e.mp4", "e", "http://10.77.0.2/f.mp4", "Play,Stop,Seek,Next"},
      {"Stop", "", 0, {"set_media_stop"}, "http://10.77.0.2/e.mp4", "e", "", "Play"},
      // Queued while stopped: Play loads the media again and queues the next after it.
      {"SetNextAVTransportURI", set_next("g"), 0, {"set_media_next http://10.77.0.2/g.mp4 g"},
       "http://10.77.0.2/e.mp4", "e", "http://10.77.0.2/g.mp4", "Play,Next"},
      {"Play", "<Speed>1</Speed>", 0,
       {"set_media_url http://10.77.0.2/e.mp4 0", "set_media_next http://10.77.0.2/g.mp4 g", "set_media_resume"},
       "http://10.77.0.2/e.mp4", "e", "http://10.77.0.2/g.mp4", "Pause,Stop,Seek,Next"},
  };
  for (const auto& step : steps) {
    const std::string what = step.action + " " + step.args;
    const size_t before = renderer->commands().size();
    // A reported row sends no HTTP request; set_state_url stands in for the player telling the
    // protocol that it moved on to the given URL.
    if (step.action == "reported") {
      protocol->set_state_url(step.args);
    } else {
      const auto answer = post("AVTransport", step.action, step.args);
      // The status is 500 exactly when the step expects an error code, and 200 otherwise.
      EXPECT_EQ(answer.status, step.error ? 500 : 200) << what;
      if (step.error) {
        const auto fault = read_fault(answer.body);
        ASSERT_TRUE(fault) << what;
        EXPECT_EQ(fault->code, step.error) << what;
      }
    }
    const auto commands = renderer->commands();
    EXPECT_EQ(std::vector<std::string>(commands.begin() + static_cast<long>(before), commands.end()), step.commands)
        << what;
    EXPECT_EQ(output("AVTransport", "GetMediaInfo", "CurrentURI"), step.current) << what;
    EXPECT_EQ(output("AVTransport", "GetPositionInfo", "TrackURI"), step.current) << what;
    EXPECT_EQ(output("AVTransport", "GetMediaInfo", "NextURI"), step.next) << what;
    EXPECT_EQ(output("AVTransport", "GetCurrentTransportActions", "Actions"), step.actions) << what;
    // output does not unescape, so the title is searched for in its &lt; form; steps with no title
    // skip this check.
    const std::string metadata = output("AVTransport", "GetPositionInfo", "TrackMetaData");
    if (!step.title.empty()) {
      EXPECT_NE(metadata.find("&lt;dc:title&gt;" + step.title + "&lt;/dc:title&gt;"), std::string::npos)
          << what << ": " << metadata;
    }
  }
}

// A subtitle announced in the metadata goes to the renderer after the media; one the player may
// not open is left out, and the media plays either way. Play after Stop adds it again.
TEST_F(ControlOverHttpTest, SubtitleFromTheMetadataFollowsTheMedia) {
  // Wraps the given elements in one DIDL item for v.mp4 titled V, declaring the sec namespace that
  // CaptionInfoEx uses.
  const auto cast = [](const std::string& inside) {
    return "<CurrentURI>http://10.77.0.2/v.mp4</CurrentURI><CurrentURIMetaData>" +
           utils::escape_xml("<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
                             "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:sec=\"http://www.sec.co.kr/\">"
                             "<item><dc:title>V</dc:title>" + inside + "</item></DIDL-Lite>") +
           "</CurrentURIMetaData>";
  };
  // The commands each load sends before any subtitle.
  const std::vector<std::string> loaded = {"set_media_url http://10.77.0.2/v.mp4 0", "set_media_title V",
                                           "set_media_resume"};
  // A subtitle may come from an srt res or from sec:CaptionInfoEx; a file: URI must send no
  // subtitle command, and the media must load either way.
  const std::vector<std::tuple<const char*, std::string, std::vector<std::string>>> cases = {
      {"srt res", cast("<res protocolInfo=\"http-get:*:text/srt:*\">http://10.77.0.2/v.srt</res>"),
       {"set_media_sub_file http://10.77.0.2/v.srt"}},
      {"CaptionInfoEx", cast("<sec:CaptionInfoEx>http://10.77.0.2/v.srt</sec:CaptionInfoEx>"),
       {"set_media_sub_file http://10.77.0.2/v.srt"}},
      {"local file", cast("<sec:CaptionInfoEx>file:///etc/passwd</sec:CaptionInfoEx>"), {}},
      {"none", cast(""), {}},
  };
  for (const auto& [what, args, subtitle] : cases) {
    // On the first load the subtitle command follows set_media_resume.
    auto expected = loaded;
    expected.insert(expected.end(), subtitle.begin(), subtitle.end());
    size_t before = renderer->commands().size();
    EXPECT_EQ(post("AVTransport", "SetAVTransportURI", args).status, 200) << what;
    auto commands = renderer->commands();
    EXPECT_EQ(std::vector<std::string>(commands.begin() + static_cast<long>(before), commands.end()), expected) << what;

    // After Stop, Play must send the URL, then the subtitle, then resume, so the subtitle now
    // comes before resume.
    ASSERT_EQ(post("AVTransport", "Stop", "").status, 200) << what;
    before = renderer->commands().size();
    EXPECT_EQ(post("AVTransport", "Play", "<Speed>1</Speed>").status, 200) << what;
    commands = renderer->commands();
    expected = {"set_media_url http://10.77.0.2/v.mp4 0"};
    expected.insert(expected.end(), subtitle.begin(), subtitle.end());
    expected.push_back("set_media_resume");
    EXPECT_EQ(std::vector<std::string>(commands.begin() + static_cast<long>(before), commands.end()), expected) << what;
  }
}

// Who may cast, as a control point on 127.0.0.1 sees it: control actions from a host that is not
// let in answer 606 and reach no player; queries answer everybody.
TEST_F(ControlOverHttpTest, WhoMayCastDecidesOverControlActionsOnly) {
  struct Case {
    // The first row sets no mode, so it sees Cast_Access as the fixture's settings start it.
    std::optional<std::string> mode;  // nothing: the key is not set
    std::vector<std::string> allowed;
    bool desktop;  // somebody listens on app_ask_access
    bool let_in;
  };
  // The rows show that listed addresses are matched in their plain and IPv4-mapped forms, that ask
  // mode without a desktop falls back to the list, and that an unknown mode lets in only the
  // listed addresses.
  const std::vector<Case> cases = {
      {std::nullopt, {}, false, true},
      {"everyone", {"10.0.0.2"}, false, true},
      {"listed", {"127.0.0.1"}, false, true},
      {"listed", {"::ffff:127.0.0.1"}, false, true},
      {"listed", {"10.0.0.2"}, true, false},
      {"listed", {}, false, false},
      {"ask", {"127.0.0.1"}, true, true},
      {"ask", {"127.0.0.1"}, false, true},
      // Headless: nobody can answer, so only the list counts.
      {"ask", {"10.0.0.2"}, false, false},
      // A value the receiver does not know lets nobody in but the listed.
      {"sometimes", {}, false, false},
      {"sometimes", {"127.0.0.1"}, false, true},
  };
  for (const auto& c : cases) {
    const std::string what = c.mode.value_or("(unset)") + " " + nlohmann::json(c.allowed).dump() +
                             (c.desktop ? " with a desktop" : " headless");
    if (c.mode) Setting::set(SettingProperty::Cast_Access, *c.mode);
    Setting::set(SettingProperty::Cast_Allowed, c.allowed);
    // Records any question sent to the desktop; the flag says whether someone listens, and no row
    // here must produce a question.
    tests::AskRecorder asked(c.desktop);
    // A new protocol for each row, so no access decision from an earlier row carries over.
    auto fresh = std::make_shared<DLNAProtocol>();
    tests::OnBus<Protocol> on_bus{"get_protocol", std::static_pointer_cast<Protocol>(fresh)};
    const size_t before = renderer->commands().size();

    // One control action, one load and one query from the same host; only the first two are
    // subject to the access decision.
    const auto control = post("RenderingControl", "SetVolume", "<Channel>Master</Channel><DesiredVolume>30</DesiredVolume>");
    const auto uri = post("AVTransport", "SetAVTransportURI",
                          "<CurrentURI>http://10.77.0.2/a.mp4</CurrentURI><CurrentURIMetaData></CurrentURIMetaData>");
    const auto query = post("RenderingControl", "GetVolume", "<Channel>Master</Channel>");
    EXPECT_EQ(query.status, 200) << what;
    if (c.let_in) {
      EXPECT_EQ(control.status, 200) << what;
      EXPECT_EQ(uri.status, 200) << what;
      EXPECT_GT(renderer->commands().size(), before) << what;
    } else {
      // Both refused control actions must answer 606 with the fixed description.
      for (const auto* answer : {&control, &uri}) {
        EXPECT_EQ(answer->status, 500) << what;
        const auto fault = read_fault(answer->body);
        ASSERT_TRUE(fault) << what << ": " << answer->body;
        EXPECT_EQ(fault->code, 606) << what;
        EXPECT_EQ(fault->description, "Action not authorized") << what;
      }
      EXPECT_EQ(renderer->commands().size(), before) << what;
      // The refused load must not have set a track.
      EXPECT_EQ(output("AVTransport", "GetPositionInfo", "TrackURI"), "") << what;
    }
    EXPECT_EQ(asked.questions().size(), 0u) << what;
    // Reloads the settings before the next row sets its own.
    Setting::reload();
  }
}

// "ask": the first control action of an unknown host asks once at the desktop; the answer holds
// until the receiver restarts, and "always" is saved.
TEST_F(ControlOverHttpTest, AskModeAsksOnceAndKeepsTheAnswer) {
  // Each row answers the question one way: once and always let the host in, deny and closed do
  // not, and only always saves the host.
  const std::string volume = "<Channel>Master</Channel><DesiredVolume>30</DesiredVolume>";
  struct Case {
    const char* answer;
    bool let_in;
    bool saved;
  };
  const std::vector<Case> cases = {{"once", true, false}, {"always", true, true}, {"deny", false, false},
                                   {"closed", false, false}};
  for (const auto& c : cases) {
    Setting::set(SettingProperty::Cast_Access, std::string("ask"));
    Setting::set(SettingProperty::Cast_Allowed, nlohmann::json::array());
    tests::AskRecorder asked(true);
    auto fresh = std::make_shared<DLNAProtocol>();
    tests::OnBus<Protocol> on_bus{"get_protocol", std::static_pointer_cast<Protocol>(fresh)};

    // Control actions are refused while the question is open, and the SetMute that follows must
    // not raise a second question.
    EXPECT_EQ(post("RenderingControl", "SetVolume", volume).status, 500) << c.answer;
    EXPECT_EQ(post("RenderingControl", "SetMute", "<Channel>Master</Channel><DesiredMute>1</DesiredMute>").status, 500)
        << c.answer;
    // Queries are answered without waiting for the question.
    EXPECT_EQ(post("RenderingControl", "GetVolume", "<Channel>Master</Channel>").status, 200) << c.answer;
    auto questions = asked.questions();
    ASSERT_EQ(questions.size(), 1u) << c.answer;
    EXPECT_EQ(questions[0].first, "127.0.0.1") << c.answer;

    // Answers through the callback stored with the question, as the desktop would.
    questions[0].second(c.answer);
    EXPECT_EQ(post("RenderingControl", "SetVolume", volume).status, c.let_in ? 200 : 500) << c.answer;
    // After the answer no new question is asked, whatever the answer was.
    EXPECT_EQ(asked.questions().size(), 1u) << c.answer;
    EXPECT_EQ(Setting::get_string_list(SettingProperty::Cast_Allowed),
              c.saved ? std::vector<std::string>{"127.0.0.1"} : std::vector<std::string>{})
        << c.answer;

    // A restart forgets "once" and "deny" and asks again; "always" stays on the list.
    auto restarted = std::make_shared<DLNAProtocol>();
    // A new protocol stands for a restarted receiver: it asks again unless always put the host on
    // the list.
    tests::OnBus<Protocol> restarted_on_bus{"get_protocol", std::static_pointer_cast<Protocol>(restarted)};
    EXPECT_EQ(post("RenderingControl", "SetVolume", volume).status, c.saved ? 200 : 500) << c.answer;
    EXPECT_EQ(asked.questions().size(), c.saved ? 1u : 2u) << c.answer;
  }
}

// Failures that are no UPnP error stay the plain server error they were.
TEST_F(ControlOverHttpTest, BrokenRequestsStayPlainServerErrors) {
  // A body that is not XML, an action the service does not declare, and a volume that is not a
  // number; each must fail as a plain 500 with no UPnP fault in the body.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"not XML", "<s:Envelope"},
      {"undeclared action", tests::envelope("AVTransport", "Record", "<InstanceID>0</InstanceID>")},
      {"volume not a number",
       tests::envelope("RenderingControl", "SetVolume", "<InstanceID>0</InstanceID><DesiredVolume>loud</DesiredVolume>")},
  };
  for (const auto& [what, body] : cases) {
    // Every case is posted to the AVTransport URL, including the RenderingControl envelope.
    const auto answer = post_body("AVTransport", body);
    EXPECT_EQ(answer.status, 500) << what;
    EXPECT_FALSE(read_fault(answer.body)) << what;
  }
}

}  // namespace
}  // namespace protocol
