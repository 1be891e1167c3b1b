/*
 * Checks the event codec's pure functions against exact output. coalesce folds queued changes,
 * build_last_change and build_property_set produce the event bodies, and split_callback and
 * build_notify_request shape the outgoing NOTIFY. subscribe_timeout, callback_url and
 * refuse_callback read and vet SUBSCRIBE headers. Most expectations pin a byte-exact string, so
 * any change in attribute order, escaping or header order fails a test.
 */
#include "tolvex_protocol/dlna/event_codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace protocol {
namespace {

TEST(CoalesceTest, FirstPlaceLastValue) {
  // Names repeat in the queue. The result keeps each name where it first appeared but gives it the
  // last value queued: TransportState stays first with PLAYING, and Volume ends as the integer
  // 35LL rather than the string "35".
  const Changes queued = {{"TransportState", std::string("PAUSED_PLAYBACK")},
                          {"Volume", std::string("35")},
                          {"TransportState", std::string("PLAYING")},
                          {"Volume", 35LL}};
  // Whole Changes are compared, so order, value and the variant's held type must all match.
  EXPECT_EQ(coalesce(queued), (Changes{{"TransportState", std::string("PLAYING")}, {"Volume", 35LL}}));
}

TEST(LastChangeTest, SerialisesExactly) {
  // A single change is wrapped in the fixed InstanceID 0 element, with no whitespace anywhere in
  // the output.
  EXPECT_EQ(build_last_change({{"TransportState", std::string("PLAYING")}}),
            "<Event xmlns=\"urn:schemas-upnp-org:metadata-1-0/AVT/\"><InstanceID val=\"0\">"
            "<TransportState val=\"PLAYING\"/></InstanceID></Event>");
  // Values render by type, so 35LL becomes "35" and false becomes "0", and elements follow input
  // order.
  EXPECT_EQ(build_last_change({{"Volume", 35LL}, {"Mute", false}, {"CurrentTrackDuration", std::string("0:01:02")}}),
            "<Event xmlns=\"urn:schemas-upnp-org:metadata-1-0/AVT/\"><InstanceID val=\"0\">"
            "<Volume val=\"35\"/><Mute val=\"0\"/><CurrentTrackDuration val=\"0:01:02\"/></InstanceID></Event>");
}

TEST(PropertySetTest, SerialisesExactlyPerService) {
  const std::string open = "<e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\">";
  // RenderingControl events carry the AVTransport namespace too.
  EXPECT_EQ(build_property_set("RenderingControl", {{"Volume", std::string("35")}, {"Mute", true}}),
            open + "<e:property><LastChange>&lt;Event xmlns=\"urn:schemas-upnp-org:metadata-1-0/AVT/\"&gt;"
                   "&lt;InstanceID val=\"0\"&gt;&lt;Volume val=\"35\"/&gt;&lt;Mute val=\"1\"/&gt;"
                   "&lt;/InstanceID&gt;&lt;/Event&gt;</LastChange></e:property></e:propertyset>");
  // "A&B" is escaped twice. Inside the LastChange attribute it becomes &amp;, and embedding the
  // whole LastChange as element text turns that into &amp;amp;.
  EXPECT_EQ(build_property_set("AVTransport", {{"TransportState", std::string("A&B")}}),
            open + "<e:property><LastChange>&lt;Event xmlns=\"urn:schemas-upnp-org:metadata-1-0/AVT/\"&gt;"
                   "&lt;InstanceID val=\"0\"&gt;&lt;TransportState val=\"A&amp;amp;B\"/&gt;"
                   "&lt;/InstanceID&gt;&lt;/Event&gt;</LastChange></e:property></e:propertyset>");
  // ConnectionManager gets no LastChange wrapper. Each variable gets its own e:property with its
  // value as bare text, and an empty value becomes a self-closing element.
  EXPECT_EQ(build_property_set("ConnectionManager", {{"A_ARG_TYPE_Direction", std::string("Output")},
                                                     {"SinkProtocolInfo", std::string("http-get:*:audio/mpeg:*")},
                                                     {"CurrentConnectionIDs", std::string("")}}),
            open + "<e:property><A_ARG_TYPE_Direction>Output</A_ARG_TYPE_Direction></e:property>"
                   "<e:property><SinkProtocolInfo>http-get:*:audio/mpeg:*</SinkProtocolInfo></e:property>"
                   "<e:property><CurrentConnectionIDs/></e:property></e:propertyset>");
}

// A host is split off only for a numeric IPv4 authority, ending at the first '/' or '?'. For a
// name, an IPv6 literal or a missing scheme, host is empty and path keeps everything after the
// scheme.
TEST(CallbackSplitTest, NumericHostAndRest) {
  struct Case {
    const char* url;
    const char* host;
    const char* path;
  };
  const std::vector<Case> cases = {
      {"http://10.77.0.2:49152/upnp/event", "10.77.0.2:49152", "/upnp/event"},
      {"http://10.77.0.2", "10.77.0.2", ""},
      {"http://10.77.0.2:8080?sid=1", "10.77.0.2:8080", "?sid=1"},
      {"http://phone.local:80/cb", "", "phone.local:80/cb"},
      {"http://[fe80::1]:80/cb", "", "[fe80::1]:80/cb"},
      {"no-scheme", "", ""},
  };
  for (const auto& c : cases) {
    // The URL is streamed with each expectation so a failing case names itself.
    const auto target = split_callback(c.url);
    EXPECT_EQ(target.host, c.host) << c.url;
    EXPECT_EQ(target.path, c.path) << c.url;
  }
}

TEST(NotifyRequestTest, HeadersInTheirOrder) {
  const std::string body = "<e:propertyset/>";
  // Positional fields are host, path, server string, SID, SEQ and timeout. The empty path yields
  // request target "/", and Content-Length 16 is the length of "<e:propertyset/>".
  EXPECT_EQ(build_notify_request({"10.77.0.2:4004", "", "Linux/6.1 UPnP/1.0 Tolvex/0.1", "uuid:abc", 7, 1800}, body),
            "NOTIFY / HTTP/1.1\r\nHost: 10.77.0.2:4004\r\nAccept-Encoding: identity\r\nContent-Length: 16\r\n"
            "NT: upnp:event\r\nNTS: upnp:propchange\r\nCONTENT-TYPE: text/xml; charset=\"utf-8\"\r\n"
            "SERVER: Linux/6.1 UPnP/1.0 Tolvex/0.1\r\nSID: uuid:abc\r\nSEQ: 7\r\nTIMEOUT: Second-1800\r\n\r\n"
            "<e:propertyset/>");
}

TEST(SubscribeHeaderTest, TimeoutValues) {
  // With no TIMEOUT header the default is 1800 seconds.
  EXPECT_EQ(subscribe_timeout(std::nullopt), 1800);
  EXPECT_EQ(subscribe_timeout("Second-300"), 300);
  EXPECT_EQ(subscribe_timeout("Second-0"), 0);
  // Text before "Second-" is tolerated, so only the number after it matters.
  EXPECT_EQ(subscribe_timeout("x-Second-60"), 60);
  // A non-numeric value, a missing number, "infinite" and a value too large to hold all throw
  // invalid_argument rather than fall back to a default.
  for (const char* bad : {"Second-infinite", "infinite", "Second-", "Second-12a", "Second-99999999999999999999"}) {
    EXPECT_THROW(subscribe_timeout(std::string(bad)), std::invalid_argument) << bad;
  }
}

// Only the text between the first '<' and the next '>' is taken, so leading space and later
// brackets are ignored. "<>" yields an empty string, while a missing bracket on either side
// throws.
TEST(SubscribeHeaderTest, CallbackUrlIsTheFirstBracketedOne) {
  EXPECT_EQ(callback_url("<http://10.77.0.2:4004/cb>"), "http://10.77.0.2:4004/cb");
  EXPECT_EQ(callback_url(" <http://a/1><http://b/2>"), "http://a/1");
  EXPECT_EQ(callback_url("<>"), "");
  for (const char* bad : {"http://10.77.0.2/cb", "<http://10.77.0.2/cb", "http://x>"}) {
    EXPECT_THROW(callback_url(bad), std::invalid_argument) << bad;
  }
}

TEST(CallbackCheckTest, OnlySubscriberOrServedNetworks) {
  const AddressSet served = {{"10.77.0.1", "255.255.255.0"}, {"192.168.5.20", "255.255.0.0"}};
  const int own_port = 50000;
  struct Case {
    const char* url;
    const char* peer;
    bool accepted;
  };
  // A callback is accepted when its host is the subscriber itself, in a served subnet or loopback,
  // unless host and port equal the device's own endpoint. The scheme must be http in any case, and
  // a name, userinfo, port 0, port 65536 or an empty authority is refused.
  const std::vector<Case> cases = {
      {"http://10.77.0.2:4004/cb", "10.77.0.2", true},
      {"http://10.77.0.9/cb", "10.77.0.2", true},           // same served subnet
      {"http://192.168.200.3:80/x", "10.77.0.2", true},     // the other served subnet
      {"http://10.78.0.2:4004/cb", "10.78.0.2", true},      // outside, but the subscriber itself
      {"http://127.0.0.1:4004/cb", "10.77.0.2", true},      // loopback
      {"HTTP://10.77.0.2/cb", "10.77.0.2", true},
      {"http://10.77.0.2:50000/cb", "10.77.0.2", true},     // our port number on another host
      {"http://10.78.0.9:4004/cb", "10.78.0.2", false},     // CallStranger: a third party
      {"http://8.8.8.8/cb", "10.77.0.2", false},
      {"http://10.77.0.1:50000/cb", "10.77.0.2", false},    // the device's own endpoint
      {"http://127.0.0.1:50000/cb", "127.0.0.1", false},
      {"https://10.77.0.2/cb", "10.77.0.2", false},
      {"http://phone.local/cb", "10.77.0.2", false},
      {"http://10.77.0.2@8.8.8.8/cb", "10.77.0.2", false},
      {"http://10.77.0.2:0/cb", "10.77.0.2", false},
      {"http://10.77.0.2:65536/cb", "10.77.0.2", false},
      {"http://", "10.77.0.2", false},
  };
  for (const auto& c : cases) {
    // refuse_callback returns a reason only on refusal, so an empty optional means accepted.
    EXPECT_EQ(!refuse_callback(c.url, c.peer, served, own_port).has_value(), c.accepted) << c.url;
  }
  // The prefix plus this path makes a URL of exactly 256 characters, which is accepted. One
  // character more is refused, so 256 is the inclusive limit.
  const std::string path(256 - std::string("http://10.77.0.2/").size(), 'a');
  EXPECT_FALSE(refuse_callback("http://10.77.0.2/" + path, "10.77.0.2", served, own_port));
  EXPECT_TRUE(refuse_callback("http://10.77.0.2/" + path + "a", "10.77.0.2", served, own_port));
}

}  // namespace
}  // namespace protocol
