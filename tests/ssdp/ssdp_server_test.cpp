// The responder and its plugin on real sockets, inside a private network namespace.
#include "plugin/ssdp_plugin.h"
#include "private_network.h"
#include "ssdp/ssdp_server.h"
#include "support/eventually.h"
#include "support/recording_bus.h"
#include "support/temp_dir.h"
#include "udp_peer.h"

#include "bus/service_bus.h"
#include "utils/setting.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace {

using namespace std::chrono_literals;
using ssdp_test::Received;
using ssdp_test::UdpPeer;

// gtest takes ownership of the environment and sets it up once before any test, so all sockets
// below live in it.
[[maybe_unused]] auto* const private_network = ::testing::AddGlobalTestEnvironment(new ssdp_test::PrivateNetwork);

// A fixed id lets every test compute the expected USNs and search targets with device_identifiers.
const std::string DEVICE_ID = "5a0f3c1e-8d2b-4c6a-9e7f-1b2c3d4e5f60";

// The tests look headers up by lowercase name ("nts", "location", "st", "usn").
std::map<std::string, std::string> headers_of(const std::string& text) {
  return ssdp::parse_datagram(text).datagram.headers;
}

// Lines end in CRLF and an empty line closes the headers; MX "0" asks for an answer without the
// random delay.
std::string search(const std::string& st, const std::string& mx) {
  return "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: " + mx + "\r\nST: " + st +
         "\r\n\r\n";
}

// The notifications among `got` with the given NTS (the wake-up datagram and others left out).
std::vector<std::map<std::string, std::string>> notifications(const std::vector<Received>& got, const std::string& nts) {
  std::vector<std::map<std::string, std::string>> found;
  for (const auto& r : got) {
    auto headers = headers_of(r.text);
    // operator[] yields an empty string for a datagram without NTS, so that datagram never matches
    // a non-empty `nts`.
    if (r.text.starts_with("NOTIFY * HTTP/1.1\r\n") && headers["nts"] == nts) found.push_back(headers);
  }
  return found;
}

// Asks until the responder answers, so a test starts once port 1900 is bound.
bool wait_until_answering(UdpPeer& asker) {
  // Fifty tries of at most about 300 ms each give the responder roughly ten to fifteen seconds to
  // bind.
  for (int attempt = 0; attempt < 50; ++attempt) {
    asker.send(search("upnp:rootdevice", "0"));
    if (!asker.collect(100ms, 200ms).empty()) {
      // Late answers are drained here so they do not show up in the test's own collect.
      asker.collect(200ms);  // what a slow earlier attempt still brings
      return true;
    }
  }
  return false;
}

// Two addresses on one interface: each needs its own sender although the group is joined once.
class ResponderOnLoopback : public ::testing::Test {
 protected:
  // Registering before start means the very first search can be answered; an ASSERT failure in
  // SetUp skips the test body.
  void SetUp() override {
    register_all();
    server.start();
    ASSERT_TRUE(wait_until_answering(asker));
  }

  void register_all() {
    for (const auto& usn : device_identifiers(DEVICE_ID)) {
      server.register_advertisement(usn, search_target(usn), "http://{}:49152/description.xml", "Test/1.0", "max-age=66");
    }
  }

  UdpPeer observer{ssdp::SSDP_ADDR, ssdp::SSDP_PORT, ssdp::SSDP_ADDR};
  UdpPeer asker;
  ssdp::SSDPServer server{[] { return AddressSet{{"127.0.0.1", "255.0.0.0"}, {"127.0.0.2", "255.0.0.0"}}; }};
};

TEST_F(ResponderOnLoopback, AnswersSearchesFromPort1900AndSkipsBadDatagrams) {
  // At 1100 bytes the padding alone exceeds the 1024 bytes that the responder reads.
  const std::string pad(1100, 'a');
  const std::vector<std::string> ignored = {
      "M-SEARCH * HTTP/1.1\r\nST: upnp:rootdevice\r\nMX: 0\r\nX: \xff\r\n\r\n",
      "M-SEARCH * HTTP/1.1\r\nST: upnp:rootdevice\r\nMX: 0\r\nEXT\r\n\r\n",
      "M-SEARCH * HTTP/1.1\r\nST: upnp:rootdevice\r\n\r\n",
      // ST lies beyond the 1024 bytes that are read.
      "M-SEARCH * HTTP/1.1\r\nMX: 0\r\nX-PAD: " + pad + "\r\nST: ssdp:all\r\n\r\n",
      "",
  };
  for (const auto& datagram : ignored) asker.send(datagram);
  // With MX 1 the answers may be spread over a second, hence the 1500 ms quiet time below.
  asker.send(search("ssdp:all", "1"));
  // Cut inside the padding, after ST: still a search.
  asker.send("M-SEARCH * HTTP/1.1\r\nST: upnp:rootdevice\r\nMX: 0\r\nX-PAD: " + pad + "\r\n\r\n");

  const auto got = asker.collect(1500ms);
  std::multiset<std::string> sts;
  for (const auto& r : got) {
    EXPECT_TRUE(r.text.starts_with("HTTP/1.1 200 OK\r\n")) << r.text;
    EXPECT_EQ(r.port, ssdp::SSDP_PORT);
    const auto headers = headers_of(r.text);
    EXPECT_EQ(headers.at("location"), "http://127.0.0.1:49152/description.xml");
    sts.insert(headers.at("st"));
  }
  // There is one entry per target from ssdp:all and one upnp:rootdevice from the cut search; an
  // answer to any ignored datagram would add an entry and fail.
  std::multiset<std::string> expected;
  for (const auto& usn : device_identifiers(DEVICE_ID)) expected.insert(search_target(usn));
  expected.insert("upnp:rootdevice");
  EXPECT_EQ(sts, expected);
}

TEST_F(ResponderOnLoopback, AliveGoesTwiceThroughEverySenderWithItsOwnAddress) {
  // Traffic from start-up is drained first, so only this test's notifications are counted.
  observer.collect(100ms);
  server.do_notify("uuid:" + DEVICE_ID + "::upnp:rootdevice");
  // An unregistered USN yields no datagram, as the count of four below requires.
  server.do_notify("uuid:not-registered");
  const auto alive = notifications(observer.collect(300ms), "ssdp:alive");
  std::multiset<std::string> locations;
  for (const auto& headers : alive) {
    EXPECT_EQ(headers.at("nt"), "upnp:rootdevice");
    EXPECT_EQ(headers.at("usn"), "uuid:" + DEVICE_ID + "::upnp:rootdevice");
    locations.insert(headers.at("location"));
  }
  // Two alives through each of the two senders give four locations, two per address.
  EXPECT_EQ(locations, (std::multiset<std::string>{
                           "http://127.0.0.1:49152/description.xml", "http://127.0.0.1:49152/description.xml",
                           "http://127.0.0.2:49152/description.xml", "http://127.0.0.2:49152/description.xml"}));
}

TEST_F(ResponderOnLoopback, StopSendsByebyesOnlyWhenAskedAndEmptiesTheTable) {
  // The first pass stops the server started in SetUp; since stop empties the table, the second
  // pass registers and starts again.
  for (const bool byebye : {false, true}) {
    SCOPED_TRACE(byebye ? "stop()" : "stop(false)");
    if (byebye) {
      register_all();
      server.start();
      ASSERT_TRUE(wait_until_answering(asker));
    }
    observer.collect(100ms);
    server.stop(byebye);
    const auto byebyes = notifications(observer.collect(300ms), "ssdp:byebye");
    std::multiset<std::string> usns;
    for (const auto& headers : byebyes) usns.insert(headers.at("usn"));
    std::multiset<std::string> expected;
    if (byebye) {
      // The braced pair inserts each USN twice: once per sender.
      for (const auto& usn : device_identifiers(DEVICE_ID)) expected.insert({usn, usn});  // one per sender
    }
    EXPECT_EQ(usns, expected);
    EXPECT_TRUE(server.known().empty());
    asker.send(search("ssdp:all", "0"));
    // After stop, searches go unanswered.
    EXPECT_TRUE(asker.collect(300ms).empty());
  }
}

using TempSettings = test_support::ConfigHome;

TEST(ResponderBindFailure, NotifiesTheUserAndStopsTheService) {
  TempSettings settings;
  // This socket binds port 1900 without SO_REUSEPORT, so the responder's own bind fails.
  const int blocker = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(ssdp::SSDP_PORT);
  ASSERT_EQ(::bind(blocker, reinterpret_cast<const sockaddr*>(&any), sizeof(any)), 0);

  RecordingBus notes({"app_notify"});
  auto& bus = bus::global();
  {
    SSDPPlugin plugin([] { return 49152; });
    plugin.subscribe();
    bus.start();
    // On timeout the message shows the state that the bus reached.
    EXPECT_TRUE(test_support::eventually([&] { return bus.state() == bus::BusState::EXITING; }, 5s))
        << bus::to_string(bus.state());
    plugin.unsubscribe();
  }
  ::close(blocker);
  // Exactly one notification is recorded.
  EXPECT_THAT(notes.texts(), ::testing::ElementsAre("app_notify Tolvex, SSDP Can't start"));
}

// Updates (with a new device id each time) and alive ticks from two threads while the service
// runs; the final stop says byebye for the last identity only, and nothing said it before.
TEST(SSDPPluginOnLoopback, UpdatesAndTicksFromTwoThreadsThenByebyeForTheLastIdentity) {
  TempSettings settings;
  // Adding "lo" makes the plugin advertise on loopback inside the namespace.
  Setting::set(SettingProperty::Additional_Interfaces, nlohmann::json::array({"lo"}));
  UdpPeer observer{ssdp::SSDP_ADDR, ssdp::SSDP_PORT, ssdp::SSDP_ADDR};
  auto& bus = bus::global();
  SSDPPlugin plugin([] { return 49152; });
  plugin.subscribe();
  bus.start();
  UdpPeer asker;
  ASSERT_TRUE(wait_until_answering(asker));

  std::thread updates([&] {
    for (int i = 0; i < 5; ++i) {
      Setting::get_usn(true);
      bus.publish("ssdp_update_ip");
    }
  });
  std::thread ticks([&] {
    for (int i = 0; i < 30; ++i) bus.publish("ssdp_notify");
  });
  updates.join();
  ticks.join();
  // Identity changes during the run must not send any byebye.
  EXPECT_TRUE(notifications(observer.collect(300ms), "ssdp:byebye").empty());

  const auto last = plugin.devices();
  EXPECT_EQ(last.front(), "uuid:" + Setting::get_usn() + "::upnp:rootdevice");
  Setting::stop_service();
  plugin.unsubscribe();
  std::vector<std::string> usns;
  for (const auto& headers : notifications(observer.collect(300ms), "ssdp:byebye")) usns.push_back(headers.at("usn"));
  // ElementsAreArray checks order and count: one byebye for each entry of devices(), in that
  // order.
  EXPECT_THAT(usns, ::testing::ElementsAreArray(last));
}

// Until the HTTP server has a port, nothing is advertised: not port 0, not a stale port. The
// first answer after the update carries the port that was bound.
TEST(SSDPPluginOnLoopback, StaysSilentUntilAPortIsBoundThenAdvertisesIt) {
  TempSettings settings;
  Setting::set(SettingProperty::Additional_Interfaces, nlohmann::json::array({"lo"}));
  // The plugin reads the port from its own threads, hence the atomic.
  std::atomic<int> bound_port{0};
  auto& bus = bus::global();
  SSDPPlugin plugin([&] { return bound_port.load(); });
  plugin.subscribe();
  bus.start();
  UdpPeer asker;
  asker.send(search("ssdp:all", "0"));
  // While the port is 0, even ssdp:all gets no answer.
  EXPECT_TRUE(asker.collect(500ms).empty());

  bound_port = 49321;
  bus.publish("ssdp_update_ip");
  ASSERT_TRUE(wait_until_answering(asker));
  asker.send(search("ssdp:all", "0"));
  const auto answers = asker.collect(500ms);
  // A duplicate or missing target would change this count of six.
  ASSERT_EQ(answers.size(), 6u);
  for (const auto& answer : answers) {
    EXPECT_EQ(headers_of(answer.text).at("location"), "http://127.0.0.1:49321/description.xml");
  }
  Setting::stop_service();
  plugin.unsubscribe();
}

}  // namespace
