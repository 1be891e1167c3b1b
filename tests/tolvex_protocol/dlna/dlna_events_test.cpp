/*
 * Tests the eventing side of DLNAProtocol against a loopback NotifySink. Each test starts the
 * protocol, subscribes a callback and changes state through the setters. It then checks the NOTIFY
 * requests that arrive: their SID and SEQ headers and the LastChange body. Changes made close
 * together come out as one event, because delivery runs in cycles of about a second. That is why
 * the tests sleep or wait for a count instead of expecting one NOTIFY per setter call.
 */
#include "tolvex_protocol/dlna/dlna_protocol.h"

#include "tolvex_protocol/dlna/dlna_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace protocol {
namespace {

using namespace std::chrono_literals;

// Opening tag of every expected event body; it declares the UPnP event namespace under the prefix
// e.
const std::string PROPERTYSET = "<e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\">";

// Expected body of an AVTransport or RenderingControl event: one LastChange property holding an
// escaped Event document for instance 0, so inner must already be escaped, as val produces it;
// both services are compared against this same namespace here.
std::string last_change(const std::string& inner) {
  return PROPERTYSET + "<e:property><LastChange>&lt;Event xmlns=\"urn:schemas-upnp-org:metadata-1-0/AVT/\"&gt;"
                       "&lt;InstanceID val=\"0\"&gt;" + inner +
         "&lt;/InstanceID&gt;&lt;/Event&gt;</LastChange></e:property></e:propertyset>";
}

// One escaped element of the LastChange document, e.g. val("Mute", "1") gives &lt;Mute
// val="1"/&gt;; bodies are compared as strings, so the order of val calls must match the order the
// protocol writes.
std::string val(const std::string& name, const std::string& value) {
  return "&lt;" + name + " val=\"" + value + "\"/&gt;";
}

// config is declared before protocol, so it is constructed before the protocol and destroyed after
// it.
class DLNAEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    protocol->start();
    // Let the first cycle take what construction and start queued.
    std::this_thread::sleep_for(1100ms);
  }

  // A subscription whose SUBSCRIBE answer has gone out.
  std::string subscribe(const std::string& service, const std::string& url, long long timeout = 1800) {
    // added is set only for a new subscription; releasing it allows the first event to go out,
    // which NothingIsSentBeforeTheSubscribeAnswer shows does not happen before. A renewal returns
    // added false and needs no release.
    auto subscription = protocol->add_subscribe(service, url, timeout);
    if (subscription.added) protocol->release_subscriber(subscription.added);
    return subscription.sid;
  }

  tests::ConfigDir config;
  tests::NotifySink sink;
  std::shared_ptr<DLNAProtocol> protocol = std::make_shared<DLNAProtocol>();
};

TEST_F(DLNAEventsTest, FirstEventThenChangesWithRisingSeq) {
  const std::string sid = subscribe("AVTransport", sink.url());
  auto got = sink.wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].headers.at("SID"), sid);
  EXPECT_EQ(got[0].headers.at("SEQ"), "0");
  // The first event carries every evented AVTransport variable with its initial value, in this
  // fixed order, with SEQ 0.
  EXPECT_EQ(got[0].body, last_change(val("TransportState", "STOPPED") + val("TransportStatus", "OK") +
                                     val("CurrentMediaDuration", "00:00:00") + val("CurrentTrackDuration", "00:00:00") +
                                     val("CurrentTrack", "0") + val("NumberOfTracks", "0") +
                                     val("CurrentTransportActions", "") + val("AVTransportURI", "") +
                                     val("AVTransportURIMetaData", "") + val("CurrentTrackURI", "") +
                                     val("CurrentTrackMetaData", "") + val("NextAVTransportURI", "") +
                                     val("NextAVTransportURIMetaData", "")));

  // Both changes fall into one cycle, so the single event with SEQ 1 reports only the final
  // PLAYING.
  protocol->set_state_transport("PAUSED_PLAYBACK");
  protocol->set_state_transport("PLAYING");
  got = sink.wait_for(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].headers.at("SEQ"), "1");
  EXPECT_EQ(got[1].body, last_change(val("TransportState", "PLAYING") + val("TransportStatus", "OK")));

  // With media the transport's actions change with its state, in the same event.
  protocol->set_state_url("http://10.77.0.2/a.mp3");
  got = sink.wait_for(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].body, last_change(val("CurrentTrackURI", "http://10.77.0.2/a.mp3") +
                                     val("CurrentTransportActions", "Pause,Stop,Seek")));
  protocol->set_state_pause();
  got = sink.wait_for(4);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[3].body, last_change(val("TransportState", "PAUSED_PLAYBACK") +
                                     val("CurrentTransportActions", "Play,Stop,Seek") + val("TransportStatus", "OK")));
}

// Changes to volume, transport and mute made in one go are split by service: each subscriber gets
// exactly one further event with only its own variables.
TEST_F(DLNAEventsTest, EachServiceReceivesItsOwnVariables) {
  tests::NotifySink rendering;
  subscribe("AVTransport", sink.url());
  subscribe("RenderingControl", rendering.url());
  ASSERT_EQ(sink.wait_for(1).size(), 1u);
  const auto first = rendering.wait_for(1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].body, last_change(val("Volume", "0") + val("Mute", "0")));

  // Volume and mute go to RenderingControl, transport state to AVTransport.
  protocol->set_state_volume(35);
  protocol->set_state_transport("PLAYING");
  protocol->set_state_mute(true);
  const auto rc = rendering.wait_for(2);
  const auto avt = sink.wait_for(2);
  ASSERT_EQ(rc.size(), 2u);
  ASSERT_EQ(avt.size(), 2u);
  EXPECT_EQ(rc[1].body, last_change(val("Volume", "35") + val("Mute", "1")));
  EXPECT_EQ(avt[1].body, last_change(val("TransportState", "PLAYING") + val("TransportStatus", "OK")));
}

// ConnectionManager's first event is a plain propertyset with one property per variable, not a
// LastChange document; later changes, even to its own CurrentConnectionIDs, send nothing.
TEST_F(DLNAEventsTest, ConnectionManagerGetsPropertiesOnceAndNothingAfter) {
  subscribe("ConnectionManager", sink.url());
  const auto got = sink.wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body, PROPERTYSET + "<e:property><A_ARG_TYPE_Direction>Output</A_ARG_TYPE_Direction></e:property>"
                                       "<e:property><SinkProtocolInfo>" + to_text(protocol->get_state("SinkProtocolInfo")) +
                             "</SinkProtocolInfo></e:property><e:property><CurrentConnectionIDs>0</CurrentConnectionIDs>"
                             "</e:property></e:propertyset>");
  protocol->set_state_volume(10);
  protocol->set_state("CurrentConnectionIDs", std::string("1"));
  // 1500 ms is longer than one cycle, so any event for these changes would have arrived.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(sink.received().size(), 1u);
}

// Without release_subscriber no event goes out, even after a change and a cycle; once released,
// the first event still has SEQ 0 and already shows PLAYING, i.e. the state at sending time.
TEST_F(DLNAEventsTest, NothingIsSentBeforeTheSubscribeAnswer) {
  auto subscription = protocol->add_subscribe("AVTransport", sink.url());
  ASSERT_TRUE(subscription.added);
  protocol->set_state_play();
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(sink.received().empty());
  protocol->release_subscriber(subscription.added);
  const auto got = sink.wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].headers.at("SEQ"), "0");
  EXPECT_NE(got[0].body.find(val("TransportState", "PLAYING")), std::string::npos);
}

TEST_F(DLNAEventsTest, SameCallbackAndServiceRenewsTheSubscription) {
  const std::string sid = subscribe("AVTransport", sink.url());
  protocol->set_state_play();  // a cycle takes the subscription into the table
  ASSERT_EQ(sink.wait_for(2).size(), 2u);
  // Subscribing the same callback to the same service again renews: same SID, the new timeout in
  // the answer, and added false.
  auto again = protocol->add_subscribe("AVTransport", sink.url(), 600);
  EXPECT_EQ(again.sid, sid);
  EXPECT_EQ(again.timeout, "Second-600");
  EXPECT_FALSE(again.added);
  // The same callback on another service is a separate subscription with its own SID.
  EXPECT_NE(protocol->add_subscribe("RenderingControl", sink.url()).sid, sid);
  EXPECT_EQ(protocol->renew_subscribe(sid, 300), 200);
  EXPECT_EQ(protocol->renew_subscribe("uuid:unknown", 300), 412);
}

TEST_F(DLNAEventsTest, ExpiredSubscriptionIsDropped) {
  // A zero timeout makes the subscription expire as soon as time moves on.
  const std::string sid = subscribe("AVTransport", sink.url(), 0);
  ASSERT_EQ(sink.wait_for(1).size(), 1u);
  protocol->set_state_play();  // enters the table
  // The wait lets the zero timeout pass before the next cycle looks at it.
  std::this_thread::sleep_for(2200ms);
  const size_t before = sink.received().size();
  protocol->set_state_stop();  // this cycle finds it expired
  std::this_thread::sleep_for(1200ms);
  protocol->set_state_play();  // and this one deletes it
  std::this_thread::sleep_for(1200ms);
  // Neither of the later changes reached the sink, and the SID is unknown afterwards.
  EXPECT_EQ(sink.received().size(), before);
  EXPECT_EQ(protocol->remove_subscribe(sid), 412);
}

// A removed SID is refused at once with 412, before any cycle has taken it out of the table, and
// stays refused; removing it does not stop the event thread.
TEST_F(DLNAEventsTest, SecondUnsubscribeBeforeTheCycleIsRefused) {
  const std::string sid = subscribe("AVTransport", sink.url());
  protocol->set_state_play();
  ASSERT_EQ(sink.wait_for(2).size(), 2u);
  EXPECT_EQ(protocol->remove_subscribe(sid), 200);
  EXPECT_EQ(protocol->remove_subscribe(sid), 412);
  tests::NotifySink other;
  subscribe("AVTransport", other.url());
  protocol->set_state_stop();
  ASSERT_EQ(other.wait_for(1).size(), 1u);
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(protocol->remove_subscribe(sid), 412);
  protocol->set_state_pause();
  // Three events for other: its first event, the stop, then the pause.
  EXPECT_EQ(other.wait_for(3).size(), 3u);  // the event thread carries on
  EXPECT_EQ(sink.received().size(), 2u);
}

// The dead callback sits at a port nobody listens on, so each delivery to it fails. The live sink
// shows when each cycle has run. The state alternates so that every pass is a real change and
// produces an event.
TEST_F(DLNAEventsTest, UnreachableSubscriberIsDroppedAfterTheEleventhFailure) {
  const std::string dead = subscribe("AVTransport", "http://127.0.0.1:" + std::to_string(tests::closed_port()) + "/");
  const std::string live = subscribe("AVTransport", sink.url());
  ASSERT_EQ(sink.wait_for(1).size(), 1u);
  // The first event's failure does not count; each change after it fails once more.
  for (size_t failures = 1; failures <= 12; ++failures) {
    protocol->set_state_transport(failures % 2 ? "PLAYING" : "PAUSED_PLAYBACK");
    // failures + 1 because the live sink also got the first event.
    ASSERT_EQ(sink.wait_for(failures + 1, 3s).size(), failures + 1);
    // Gives the failing delivery time to be counted before the check.
    std::this_thread::sleep_for(100ms);
    // The eleventh failure removes the subscription.
    EXPECT_EQ(protocol->renew_subscribe(dead) == 200, failures < 11) << "after failure " << failures;
  }
  EXPECT_EQ(protocol->renew_subscribe(live), 200);
}

// A subscriber that stopped answering does not hold up the others.
TEST_F(DLNAEventsTest, StalledSubscriberDoesNotDelayTheOthers) {
  // Connections to this callback hang, so deliveries to it never complete.
  tests::StalledCallback stalled;
  subscribe("AVTransport", stalled.url());
  subscribe("AVTransport", sink.url());
  ASSERT_EQ(sink.wait_for(1).size(), 1u);
  for (int i = 0; i < 4; ++i) {
    const auto set = std::chrono::steady_clock::now();
    protocol->set_state_transport(i % 2 ? "PLAYING" : "PAUSED_PLAYBACK");
    ASSERT_EQ(sink.wait_for(static_cast<size_t>(i) + 2, 10s).size(), static_cast<size_t>(i) + 2);
    const auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - set);
    std::printf("change %d reached the live subscriber after %lld ms\n", i + 1, static_cast<long long>(delay.count()));
    // Each change must reach the live sink within 3 s although the stalled delivery is still
    // pending.
    EXPECT_LT(delay, 3s) << "change " << i + 1;
  }
  const auto got = sink.received();
  // The live sink's SEQ values run 0, 1, 2, … without gaps, so no event was skipped for it.
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].headers.at("SEQ"), std::to_string(i));
}

// A stop drops what waits to be sent, the first event too; the subscription itself survives and
// a later start delivers to it again.
TEST_F(DLNAEventsTest, StopDropsWaitingDeliveriesAndAStartDeliversAgain) {
  const std::string sid = subscribe("AVTransport", sink.url());  // first event due in 300 ms
  protocol->stop();
  // Waits past the moment the first event was due, so a delivery surviving stop would have arrived
  // by now.
  std::this_thread::sleep_for(Subscriptions::FIRST_EVENT_DELAY + 300ms);
  EXPECT_TRUE(sink.received().empty());

  protocol->start();  // stores STOPPED: a change for the next cycle
  const auto got = sink.wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].headers.at("SID"), sid);
  EXPECT_EQ(got[0].headers.at("SEQ"), "0");
  // After the restart the sink gets only the changed variables, with SEQ 0, not the full initial
  // list that was dropped.
  EXPECT_EQ(got[0].body, last_change(val("TransportState", "STOPPED") + val("TransportStatus", "OK")));
  EXPECT_EQ(protocol->renew_subscribe(sid), 200);
}

// MAX_SUBSCRIPTIONS distinct callbacks fill the table; one more throws SubscriptionLimit. None is
// released, so nothing is sent to these callbacks.
TEST_F(DLNAEventsTest, SubscriptionsAreCapped) {
  for (size_t i = 0; i < Subscriptions::MAX_SUBSCRIPTIONS; ++i) {
    protocol->add_subscribe("AVTransport", "http://127.0.0.1:9/" + std::to_string(i));
  }
  EXPECT_THROW(protocol->add_subscribe("AVTransport", "http://127.0.0.1:9/over"), SubscriptionLimit);
}

}  // namespace
}  // namespace protocol
