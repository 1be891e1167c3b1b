/*
 * Sends real NOTIFY requests to local sinks through ObserveClient and send_notify. A live
 * subscriber gets the path and query intact with SID, SEQ and TIMEOUT, and seq rises only for
 * deliveries that succeed. A closed port or a host name throws, and a listener that never accepts
 * makes send_notify give up after its timeout.
 */
#include "tolvex_protocol/dlna/observe_client.h"

#include "tolvex_protocol/dlna/dlna_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace protocol {
namespace {

TEST(NotifySendTest, WritesTheRequestAndAdvancesSeqOnlyWhenDelivered) {
  tests::ConfigDir config;
  tests::NotifySink sink;
  // The third argument 300 comes back as "TIMEOUT: Second-300", and host is the numeric host:port
  // taken from the callback URL.
  ObserveClient live("AVTransport", sink.url("/cb?x=1"), 300);
  EXPECT_EQ(live.host, "127.0.0.1:" + std::to_string(sink.port()));
  live.send_event_callback("<a/>");
  live.send_event_callback("<b/>");
  const auto got = sink.wait_for(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].request_line, "NOTIFY /cb?x=1 HTTP/1.1");
  EXPECT_EQ(got[0].headers.at("SID"), live.sid);
  EXPECT_EQ(got[0].headers.at("SEQ"), "0");
  EXPECT_EQ(got[0].headers.at("TIMEOUT"), "Second-300");
  EXPECT_EQ(got[0].headers.at("SERVER"), Setting::get_server_info());
  EXPECT_EQ(got[0].body, "<a/>");
  EXPECT_EQ(got[1].headers.at("SEQ"), "1");
  // Two successful sends carried SEQ 0 and 1, leaving seq at 2.
  EXPECT_EQ(live.seq, 2);
  EXPECT_EQ(live.sid.rfind("uuid:", 0), 0u);
  // 41 is "uuid:" (5 characters) plus a 36-character textual UUID.
  EXPECT_EQ(live.sid.size(), 41u);

  for (const std::string& url : {"http://127.0.0.1:" + std::to_string(tests::closed_port()) + "/", std::string("http://localhost/cb")}) {
    ObserveClient dead("AVTransport", url);
    EXPECT_ANY_THROW(dead.send_event_callback("<a/>")) << url;
    // A failed send throws and must leave seq untouched at 0.
    EXPECT_EQ(dead.seq, 0) << url;
  }
}

TEST(NotifySendTest, GivesUpOnACallbackThatNeverAccepts) {
  tests::StalledCallback stalled;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_ANY_THROW(send_notify("127.0.0.1:" + std::to_string(stalled.port()), "NOTIFY / HTTP/1.1\r\n\r\n",
                               std::chrono::milliseconds(300)));
  // Elapsed time of at least 300 ms shows it waited out the timeout rather than failing at once.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
}

}  // namespace
}  // namespace protocol
