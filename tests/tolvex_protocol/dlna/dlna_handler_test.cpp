/*
 * Tests DLNAHandler, the HTTP side of DLNAProtocol: template filling, the device description, SOAP
 * control posts, SUBSCRIBE and UNSUBSCRIBE answers, and the fallback protocol. answer mirrors
 * routing: it finds the handler's operation for the method and gives 405 without one. It gives 404
 * when the segment count is outside the operation's range, and otherwise runs it, turning a thrown
 * http::Error into its status. A SUBSCRIBE answer's on_complete stands for the answer having been
 * written; no first event is sent before it runs.
 */
#include "tolvex_protocol/dlna/dlna_handler.h"

#include "tolvex_protocol/dlna/dlna_fixture.h"
#include "tolvex_protocol/dlna/dlna_protocol.h"
#include "tolvex_protocol/dlna/safe_xml.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace protocol {
namespace {

using namespace std::chrono_literals;

// Every request appears to come from loopback, where the NotifySink callbacks also live.
http::Request request(const std::string& method, std::vector<std::string> segments, http::Headers headers = {},
                      std::string body = "") {
  http::Request r;
  r.method = method;
  r.segments = std::move(segments);
  r.headers = std::move(headers);
  r.body = std::move(body);
  r.peer_address = "127.0.0.1";
  return r;
}

// The status a handler operation ends with: 200 or whatever http::Error it throws.
int run(const http::Operation* operation, const http::Request& rq, http::Response& rs) {
  try {
    operation->run(rq, rs);
    return rs.status;
  } catch (const http::Error& e) {
    return e.status;
  }
}

// {name} is replaced and XML-escaped, {{ and }} give literal braces, and an unknown name, an
// unclosed brace or a lone } throws invalid_argument.
TEST(FillTemplateTest, PlaceholdersBracesAndEscaping) {
  const std::map<std::string, std::string> values = {{"name", "Tom & Jerry <TV>"}, {"empty", ""}};
  EXPECT_EQ(fill_template("<a>{name}</a>{empty}", values), "<a>Tom &amp; Jerry &lt;TV&gt;</a>");
  EXPECT_EQ(fill_template("{{name}} }}{{", values), "{name} }{");
  for (const char* bad : {"{other}", "{name", "a } b", "{"}) {
    EXPECT_THROW(fill_template(bad, values), std::invalid_argument) << bad;
  }
}

class DLNAHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    protocol->start();
    // handler() returns the base type; the cast must yield a DLNAHandler or the test stops here.
    handler = std::dynamic_pointer_cast<DLNAHandler>(protocol->handler());
    ASSERT_TRUE(handler);
  }

  int answer(const std::string& method, std::vector<std::string> segments, http::Headers headers,
             http::Response& response, std::string body = "") {
    const http::Operation* operation = handler->operation(method);
    if (operation == nullptr) return 405;
    // Checked before running, so such requests never reach the operation.
    if (segments.size() < operation->min_segments || segments.size() > operation->max_segments) return 404;
    return run(operation, request(method, std::move(segments), std::move(headers), std::move(body)), response);
  }

  // A subscription that has entered the subscriber table.
  std::string active_subscription() {
    http::Response r;
    EXPECT_EQ(answer("SUBSCRIBE", {"AVTransport", "event"}, {{"CALLBACK", "<" + sink.url() + ">"}}, r), 200);
    // Lets the first event go out; the following change makes a cycle move the subscription into
    // the table, after two events.
    r.on_complete();
    protocol->set_state_play();
    EXPECT_EQ(sink.wait_for(2).size(), 2u);
    return *r.header("SID");
  }

  tests::ConfigDir config;
  tests::NotifySink sink;
  std::shared_ptr<DLNAProtocol> protocol = std::make_shared<DLNAProtocol>();
  // Puts this protocol on the bus as the answer to get_protocol, so the handler serves it;
  // remove() takes it off again.
  tests::OnBus<Protocol> on_bus{"get_protocol", std::static_pointer_cast<Protocol>(protocol)};
  std::shared_ptr<DLNAHandler> handler;
};

// The description is built when the handler is created or reloaded: a friendly name set afterwards
// does not show until reload, and then appears escaped.
TEST_F(DLNAHandlerTest, DescriptionIsBuiltAtReloadWithEscapedValues) {
  Setting::set_temp_friendly_name("Tom & Jerry <TV>");
  http::Response before;
  ASSERT_EQ(answer("GET", {"description.xml"}, {}, before), 200);
  EXPECT_EQ(before.body.find("Tom &amp; Jerry"), std::string::npos);

  handler->reload();
  http::Response r;
  ASSERT_EQ(answer("GET", {"description.xml"}, {}, r), 200);
  auto doc = xml::parse(r.body);
  xmlNode* device = xml::child(xmlDocGetRootElement(doc.get()), "device", "urn:schemas-upnp-org:device-1-0");
  ASSERT_NE(device, nullptr);
  auto text = [&](const char* name) {
    xmlNode* n = xml::child(device, name, "urn:schemas-upnp-org:device-1-0");
    return n ? xml::leading_text(n) : std::string("<missing>");
  };
  EXPECT_EQ(text("friendlyName"), "Tom & Jerry <TV>");
  EXPECT_EQ(text("UDN"), "uuid:" + Setting::get_usn());
  EXPECT_EQ(text("modelName"), "Tolvex");
  EXPECT_EQ(text("modelNumber"), Setting::get_version());
  EXPECT_EQ(text("modelDescription"), "AVTransport Media Renderer");
  EXPECT_EQ(text("serialNumber"), "1024");
  EXPECT_EQ(text("deviceType"), "urn:schemas-upnp-org:device:MediaRenderer:1");
  // No placeholder brace is left in the filled description.
  EXPECT_EQ(r.body.find('{'), std::string::npos);
  for (const char* route : {"/dlna/AVTransport.xml", "/AVTransport/action", "/AVTransport/event",
                            "/dlna/RenderingControl.xml", "/RenderingControl/action", "/RenderingControl/event",
                            "/dlna/ConnectionManager.xml", "/ConnectionManager/action", "/ConnectionManager/event"}) {
    // Each route must appear as element text, hence the > and < around it.
    EXPECT_NE(r.body.find(std::string(">") + route + "<"), std::string::npos) << route;
  }
}

// Any first segment followed by action reaches the same control handler. A successful answer has
// an empty EXT header, a failed one none, and a post without Content-Length fails with 500.
TEST_F(DLNAHandlerTest, ControlRequestsAnswerWithExtOnAnyActionPath) {
  const std::string body = tests::envelope("AVTransport", "GetTransportInfo", "<InstanceID>0</InstanceID>");
  const http::Headers headers = {{"Content-Length", std::to_string(body.size())}};
  http::Response a, b;
  ASSERT_EQ(answer("POST", {"AVTransport", "action"}, headers, a, body), 200);
  ASSERT_EQ(answer("POST", {"Anything", "action"}, headers, b, body), 200);
  EXPECT_EQ(a.body, b.body);
  EXPECT_NE(a.body.find("<CurrentTransportState>STOPPED</CurrentTransportState>"), std::string::npos);
  EXPECT_EQ(a.header("EXT"), "");

  http::Response bad, missing_length;
  EXPECT_EQ(answer("POST", {"AVTransport", "action"}, {{"Content-Length", "5"}}, bad, "<oops"), 500);
  EXPECT_EQ(bad.header("EXT"), std::nullopt);
  EXPECT_EQ(answer("POST", {"AVTransport", "action"}, {}, missing_length, body), 500);
}

// Only the first of two bracketed callbacks is used; the SID is a version-4 UUID and the timeout
// defaults to Second-1800.
TEST_F(DLNAHandlerTest, NewSubscription) {
  http::Response r;
  ASSERT_EQ(answer("SUBSCRIBE", {"AVTransport", "event"},
                   {{"CALLBACK", "<" + sink.url() + "><http://127.0.0.1:1/second>"}, {"NT", "upnp:event"}}, r),
            200);
  EXPECT_TRUE(std::regex_match(*r.header("SID"), std::regex("uuid:[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(r.header("TIMEOUT"), "Second-1800");
  EXPECT_TRUE(r.body.empty());

  // The first event waits for the answer to be written.
  std::this_thread::sleep_for(1200ms);
  EXPECT_TRUE(sink.received().empty());
  ASSERT_TRUE(r.on_complete);
  r.on_complete();
  const auto got = sink.wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].headers.at("SID"), *r.header("SID"));
  EXPECT_EQ(got[0].headers.at("SEQ"), "0");
  // The NOTIFY goes to the callback URL's own path.
  EXPECT_EQ(got[0].request_line, "NOTIFY /notify HTTP/1.1");
}

TEST_F(DLNAHandlerTest, SubscribeAnswers) {
  const std::string sid = active_subscription();
  // Makes 50123 the program's own port, for the case that refuses a callback pointing back at it.
  Setting::set(SettingProperty::ApplicationPort, 50123);
  struct Case {
    const char* what;
    std::vector<std::string> segments;
    http::Headers headers;
    int status;
    std::optional<std::string> timeout;
  };
  // A renewal with a CALLBACK still renews and falls back to the default timeout. Paths that are
  // not event paths answer 200 with no headers. Bad syntax gives 500, while unknown SIDs and
  // refused callbacks give 412.
  const std::vector<Case> cases = {
      {"renewal", {"AVTransport", "event"}, {{"SID", sid}, {"TIMEOUT", "Second-300"}}, 200, "Second-300"},
      {"renewal with callback too", {"AVTransport", "event"}, {{"SID", sid}, {"CALLBACK", "<http://127.0.0.1:2/>"}}, 200, "Second-1800"},
      {"unknown SID", {"AVTransport", "event"}, {{"SID", "uuid:00000000-0000-4000-8000-000000000000"}}, 412, {}},
      {"no SID and no CALLBACK", {"AVTransport", "event"}, {{"NT", "upnp:event"}}, 412, {}},
      {"empty SID and CALLBACK", {"AVTransport", "event"}, {{"SID", ""}, {"CALLBACK", ""}}, 412, {}},
      {"not an event path", {"AVTransport", "control"}, {{"CALLBACK", "<" + sink.url() + ">"}}, 200, {}},
      {"no path", {}, {}, 200, {}},
      {"Second-infinite", {"AVTransport", "event"}, {{"CALLBACK", "<" + sink.url() + ">"}, {"TIMEOUT", "Second-infinite"}}, 500, {}},
      {"callback without brackets", {"AVTransport", "event"}, {{"CALLBACK", sink.url()}}, 500, {}},
      {"callback outside the served subnets", {"AVTransport", "event"}, {{"CALLBACK", "<http://203.0.113.9:4004/cb>"}}, 412, {}},
      {"callback with a host name", {"AVTransport", "event"}, {{"CALLBACK", "<http://phone.local:4004/cb>"}}, 412, {}},
      {"callback at our own port", {"AVTransport", "event"}, {{"CALLBACK", "<http://127.0.0.1:50123/>"}}, 412, {}},
      {"three segments", {"AVTransport", "event", "x"}, {}, 404, {}},
  };
  for (const auto& c : cases) {
    http::Response r;
    EXPECT_EQ(answer("SUBSCRIBE", c.segments, c.headers, r), c.status) << c.what;
    EXPECT_EQ(r.header("TIMEOUT"), c.timeout) << c.what;
    // A SID header comes back exactly when a timeout does, i.e. only for successful renewals here.
    EXPECT_EQ(r.header("SID"), c.timeout ? std::optional(sid) : std::nullopt) << c.what;
    EXPECT_TRUE(r.body.empty()) << c.what;
  }
}

// Fills the table through HTTP: the loop stops at the first non-200, which must come right after
// MAX_SUBSCRIPTIONS acceptances and be 412.
TEST_F(DLNAHandlerTest, SubscribeFloodIsCapped) {
  size_t accepted = 0;
  int status = 200;
  for (size_t i = 0; i <= Subscriptions::MAX_SUBSCRIPTIONS && status == 200; ++i) {
    http::Response r;
    status = answer("SUBSCRIBE", {"AVTransport", "event"}, {{"CALLBACK", "<http://127.0.0.1:9/" + std::to_string(i) + ">"}}, r);
    if (status == 200) ++accepted;
  }
  EXPECT_EQ(accepted, Subscriptions::MAX_SUBSCRIPTIONS);
  EXPECT_EQ(status, 412);
}

TEST_F(DLNAHandlerTest, UnsubscribeAnswers) {
  const std::string sid = active_subscription();
  struct Case {
    const char* what;
    std::vector<std::string> segments;
    http::Headers headers;
    int status;
  };
  // The active SID comes last, because removing it changes what later cases would see.
  const std::vector<Case> cases = {
      {"no SID", {"AVTransport", "event"}, {}, 412},
      {"not an event path", {"AVTransport", "action"}, {{"SID", sid}}, 412},
      {"unknown SID", {"AVTransport", "event"}, {{"SID", "uuid:unknown"}}, 412},
      {"one segment", {"AVTransport"}, {{"SID", sid}}, 404},
      {"active SID", {"AVTransport", "event"}, {{"SID", sid}}, 200},
  };
  for (const auto& c : cases) {
    http::Response r;
    EXPECT_EQ(answer("UNSUBSCRIBE", c.segments, c.headers, r), c.status) << c.what;
  }
}

// With nothing answering get_protocol, the handler builds its own DLNAProtocol, which answers from
// its initial state.
TEST_F(DLNAHandlerTest, WithoutAProtocolOnTheBusAFreshOneAnswers) {
  on_bus.remove();
  auto fallback = handler->protocol();
  EXPECT_NE(fallback, protocol);
  EXPECT_TRUE(std::dynamic_pointer_cast<DLNAProtocol>(fallback));
  const std::string body = tests::envelope("AVTransport", "GetTransportInfo", "<InstanceID>0</InstanceID>");
  http::Response r;
  ASSERT_EQ(answer("POST", {"AVTransport", "action"}, {{"Content-Length", std::to_string(body.size())}}, r, body), 200);
  EXPECT_NE(r.body.find("<CurrentTransportStatus>OK</CurrentTransportStatus>"), std::string::npos);
}

}  // namespace
}  // namespace protocol
