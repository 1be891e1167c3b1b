// The service host over the real bus, HTTP server and plugins. Run inside an unshared network
// namespace (see CMakeLists.txt): the SSDP responder then finds no interface to announce on.

#include "http_client.h"
#include "protocol/protocol.h"
#include "renderer/renderer.h"
#include "server/http_server.h"
#include "server/service.h"
#include "support/eventually.h"
#include "support/recording_bus.h"
#include "support/temp_config.h"
#include "tolvex_protocol/dlna/dlna_protocol.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>

using namespace std::chrono_literals;

namespace {

using test_support::eventually;

// Per-test host for one server::Service built on a fresh Renderer and Protocol; TearDown destroys
// the service before the base fixture's own teardown runs.
class ServiceHost : public TempConfig {
 protected:
  // run_async returns before the bus is up, so the wait for STARTED is what lets the following
  // checks see a running service; the test fails if eventually gives up.
  void start_async() {
    service->run_async();
    ASSERT_TRUE(eventually([] { return bus::global().state() == bus::BusState::STARTED; }));
  }
  void make_service() {
    service = std::make_unique<server::Service>(std::make_shared<renderer::Renderer>(),
                                                std::make_shared<protocol::Protocol>());
  }
  void TearDown() override {
    service.reset();
    TempConfig::TearDown();
  }
  std::unique_ptr<server::Service> service;
};

// Holds a TCP port on all addresses, as another program would.
struct PortHolder {
  // Binding a zeroed address means any interface and port 0, so the kernel picks a free port and
  // getsockname reads back which one; the socket keeps listening until destruction, so nobody else
  // can bind that port meanwhile.
  PortHolder() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::listen(fd, 1);
    socklen_t length = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
  }
  ~PortHolder() { ::close(fd); }
  int fd;
  int port;
};

}  // namespace

// On a fresh configuration the service binds a kernel-chosen port, saves it, and adopts a new USN
// and a generated friendly name of the pattern matched below.
TEST_F(ServiceHost, FirstRunBindsAPortSavesItAndTakesANewIdentity) {
  const auto usn_before = Setting::get_usn();
  RecordingBus updates({"ssdp_update_ip"});
  make_service();
  start_async();
  ASSERT_TRUE(eventually([&] { return !updates.calls().empty(); }));  // the identity is adopted by then
  const int port = service->http_server().bound_port();
  EXPECT_GT(port, 0);
  EXPECT_EQ(Setting::get_port(), port);
  EXPECT_NE(Setting::get_usn(), usn_before);
  EXPECT_TRUE(std::regex_match(Setting::get_friendly_name(), std::regex(R"(Tolvex\(\d{4}\))")));
  // Exactly one address update is published for the first start.
  EXPECT_EQ(updates.calls().size(), 1u);
  service->stop();
  // stop leaves the bus in EXITING before it returns.
  EXPECT_EQ(bus::global().state(), bus::BusState::EXITING);
}

TEST_F(ServiceHost, SavedPortFreeKeepsTheIdentity) {
  int port = 0;
  {
    PortHolder probe;
    port = probe.port;
  }
  Setting::set(SettingProperty::ApplicationPort, port);
  const auto usn = Setting::get_usn();
  make_service();
  start_async();
  EXPECT_EQ(service->http_server().bound_port(), port);
  EXPECT_EQ(Setting::get_usn(), usn);
  // Keeping the saved port keeps the friendly name too: it does not take the generated pattern.
  EXPECT_THAT(Setting::get_friendly_name(), ::testing::Not(::testing::MatchesRegex(R"(Tolvex\(\d{4}\))")));
}

TEST_F(ServiceHost, SavedPortHeldElsewhereFallsBackWithANewIdentity) {
  // other listens for the whole test, so the saved port cannot be bound and the service must fall
  // back to another one.
  PortHolder other;
  Setting::set(SettingProperty::ApplicationPort, other.port);
  const auto usn = Setting::get_usn();
  RecordingBus updates({"ssdp_update_ip"});
  make_service();
  start_async();
  ASSERT_TRUE(eventually([&] { return !updates.calls().empty(); }));
  const int port = service->http_server().bound_port();
  EXPECT_NE(port, other.port);
  EXPECT_EQ(Setting::get_port(), port);
  EXPECT_NE(Setting::get_usn(), usn);
  EXPECT_TRUE(std::regex_match(Setting::get_friendly_name(), std::regex(R"(Tolvex\(\d{4}\))")));
}

TEST_F(ServiceHost, RunAsyncStartsOneServiceThreadAndStopEndsIt) {
  RecordingBus starts({"start"});
  make_service();
  // Two calls without waiting must still start a single run, which the single recorded start
  // shows.
  service->run_async();
  service->run_async();
  start_async();
  EXPECT_EQ(starts.calls().size(), 1u);
  service->stop();
  EXPECT_FALSE(Setting::is_service_running());
  start_async();  // and it starts again after a stop
  EXPECT_EQ(starts.calls().size(), 2u);
}

TEST_F(ServiceHost, TenQuietTicksUpdateOnceAndNotifyTenTimes) {
  make_service();
  Setting::is_ip_changed();  // the first question of a process always answers "changed"
  RecordingBus recorder({"ssdp_update_ip", "ssdp_notify"});
  // notify is called directly, without starting the service; each call publishes one ssdp_notify,
  // and only one of the ten also asks for an address update.
  for (int i = 0; i < 10; ++i) service->notify();
  const auto channels = recorder.channels_called();
  EXPECT_EQ(std::count(channels.begin(), channels.end(), "ssdp_notify"), 10);
  EXPECT_EQ(std::count(channels.begin(), channels.end(), "ssdp_update_ip"), 1);
  EXPECT_EQ(channels.at(channels.size() - 2), "ssdp_update_ip");  // on the tenth tick, before its notify
}

TEST_F(ServiceHost, SwitchingTheProtocolStopsTheServiceAndMountsTheNewHandler) {
  make_service();
  start_async();
  // Reads the port at each call, because the service is restarted between the two requests.
  const auto description = [this] {
    return test::get("http://127.0.0.1:" + std::to_string(service->http_server().bound_port()) + "/description.xml");
  };
  EXPECT_EQ(description().status, 303);  // the base handler sends any other page to its settings page

  auto next = std::make_shared<protocol::DLNAProtocol>();
  service->set_protocol(next);
  // Setting a protocol stops the service, so it must be started again before the new handler can
  // answer.
  EXPECT_EQ(bus::global().state(), bus::BusState::EXITING);
  EXPECT_EQ(service->protocol(), next);
  start_async();
  // The answers come back as a list; the last one must hold the protocol just set.
  auto found = bus::global().publish("get_protocol");
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(std::any_cast<std::shared_ptr<protocol::Protocol>>(found.back()), next);

  // The new protocol's handler answers over HTTP.
  const auto answer = description();
  EXPECT_EQ(answer.status, 200);
  EXPECT_THAT(answer.body, ::testing::HasSubstr("<deviceType>urn:schemas-upnp-org:device:MediaRenderer:1</deviceType>"));
}

TEST_F(ServiceHost, SwappingTheRendererKeepsTheServiceRunning) {
  make_service();
  start_async();
  auto next = std::make_shared<renderer::Renderer>();
  // Unlike set_protocol, set_renderer leaves the bus STARTED and the new renderer running.
  service->set_renderer(next);
  EXPECT_EQ(bus::global().state(), bus::BusState::STARTED);
  EXPECT_TRUE(next->running);
  EXPECT_EQ(service->renderer(), next);
}
