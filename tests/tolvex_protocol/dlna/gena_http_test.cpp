// Renewal and cancellation as a control point makes them: over real HTTP, against a DLNA
// protocol whose subscriptions may still be waiting for their first delivery cycle.

#include "http_client.h"
#include "protocol/handler.h"
#include "server/http_server.h"
#include "tolvex_protocol/dlna/dlna_fixture.h"
#include "tolvex_protocol/dlna/dlna_protocol.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace protocol {
namespace {

using namespace std::chrono_literals;

class GenaOverHttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    protocol->start();
    // The first cycle takes what construction and start queued; from then on a subscription
    // stays pending until the test changes a state variable.
    std::this_thread::sleep_for(1100ms);
    server.set_root_handler(protocol->handler());
    server.start();
  }
  void TearDown() override {
    server.stop();
    protocol->stop();
  }

  std::string event_url() const { return "http://127.0.0.1:" + std::to_string(server.bound_port()) + "/AVTransport/event"; }

  test::HttpAnswer subscribe(const tests::NotifySink& sink) {
    return test::perform({.method = "SUBSCRIBE",
                          .url = event_url(),
                          .headers = {"CALLBACK: <" + sink.url() + ">", "NT: upnp:event", "TIMEOUT: Second-1800"}});
  }
  test::HttpAnswer renew(const std::string& sid) {
    return test::perform({.method = "SUBSCRIBE", .url = event_url(), .headers = {"SID: " + sid, "TIMEOUT: Second-300"}});
  }
  test::HttpAnswer unsubscribe(const std::string& sid) {
    return test::perform({.method = "UNSUBSCRIBE", .url = event_url(), .headers = {"SID: " + sid}});
  }

  tests::ConfigDir config;
  std::shared_ptr<DLNAProtocol> protocol = std::make_shared<DLNAProtocol>();
  tests::OnBus<Protocol> on_bus{"get_protocol", std::static_pointer_cast<Protocol>(protocol)};
  server::AutoPortServer server{"127.0.0.1", 0};
};

enum class Start { pending, active, unknown };
enum class Step { renew, unsubscribe, subscribe_again };

struct Case {
  const char* what;
  Start start;
  std::vector<Step> steps;
  std::vector<long> statuses;
  bool receives_events;  // after the steps
};

TEST_F(GenaOverHttpTest, RenewAndUnsubscribeFindPendingAndActiveSubscriptions) {
  const std::vector<Case> cases = {
      {"renew pending", Start::pending, {Step::renew}, {200}, true},
      {"renew active", Start::active, {Step::renew}, {200}, true},
      {"renew unknown", Start::unknown, {Step::renew}, {412}, false},
      {"unsubscribe pending", Start::pending, {Step::unsubscribe}, {200}, false},
      {"unsubscribe active", Start::active, {Step::unsubscribe}, {200}, false},
      {"unsubscribe pending twice", Start::pending, {Step::unsubscribe, Step::unsubscribe}, {200, 412}, false},
      {"unsubscribe active twice", Start::active, {Step::unsubscribe, Step::unsubscribe}, {200, 412}, false},
      {"renew after unsubscribe", Start::pending, {Step::unsubscribe, Step::renew}, {200, 412}, false},
      {"subscribe again while pending", Start::pending, {Step::subscribe_again}, {200}, true},
  };
  struct Run {
    std::unique_ptr<tests::NotifySink> sink = std::make_unique<tests::NotifySink>();
    std::string sid;
    size_t before = 0;      // notifications received once the steps were done
    bool quick = false;     // the steps ended before a first event could have been sent
  };
  std::vector<Run> runs(cases.size());

  // Active subscriptions first: making them runs a delivery cycle, which would take any
  // pending one into the table.
  for (size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].start != Start::active) continue;
    const auto answer = subscribe(*runs[i].sink);
    ASSERT_EQ(answer.status, 200) << cases[i].what;
    runs[i].sid = answer.header("SID");
  }
  protocol->set_state_play();
  for (size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].start == Start::active) {
      ASSERT_EQ(runs[i].sink->wait_for(2).size(), 2u) << cases[i].what;
    }
  }

  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    Run& run = runs[i];
    const auto began = std::chrono::steady_clock::now();
    if (c.start == Start::pending) {
      const auto answer = subscribe(*run.sink);
      ASSERT_EQ(answer.status, 200) << c.what;
      run.sid = answer.header("SID");
    } else if (c.start == Start::unknown) {
      run.sid = "uuid:00000000-0000-4000-8000-000000000000";
    }
    for (size_t s = 0; s < c.steps.size(); ++s) {
      test::HttpAnswer answer;
      switch (c.steps[s]) {
        case Step::renew:
          answer = renew(run.sid);
          if (answer.status == 200) {
            EXPECT_EQ(answer.header("TIMEOUT"), "Second-300") << c.what;
          }
          break;
        case Step::unsubscribe: answer = unsubscribe(run.sid); break;
        case Step::subscribe_again: answer = subscribe(*run.sink); break;
      }
      EXPECT_EQ(answer.status, c.statuses[s]) << c.what << ", step " << s + 1;
      if (answer.status == 200 && c.steps[s] != Step::unsubscribe) {
        EXPECT_EQ(answer.header("SID"), run.sid) << c.what;
      }
    }
    run.quick = std::chrono::steady_clock::now() - began < Subscriptions::FIRST_EVENT_DELAY;
  }
  // A NOTIFY already on its way when the steps ended may still land.
  std::this_thread::sleep_for(200ms);
  for (auto& run : runs) run.before = run.sink->received().size();

  protocol->set_state_pause();
  for (size_t i = 0; i < cases.size(); ++i) {
    if (!cases[i].receives_events) continue;
    // A pending subscription gets its first event and the change; an active one the change.
    const size_t expected = cases[i].start == Start::active ? 3 : 2;
    const auto got = runs[i].sink->wait_for(expected);
    ASSERT_EQ(got.size(), expected) << cases[i].what;
    for (size_t n = 0; n < got.size(); ++n) {
      EXPECT_EQ(got[n].headers.at("SID"), runs[i].sid) << cases[i].what;
      EXPECT_EQ(got[n].headers.at("SEQ"), std::to_string(n)) << cases[i].what;
    }
  }
  std::this_thread::sleep_for(1500ms);  // past the next delivery cycle
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto got = runs[i].sink->received();
    if (cases[i].receives_events) {
      EXPECT_EQ(got.size(), cases[i].start == Start::active ? 3u : 2u) << cases[i].what;
    } else {
      EXPECT_EQ(got.size(), runs[i].before) << cases[i].what << ": a NOTIFY after the UNSUBSCRIBE";
      if (cases[i].start == Start::pending && runs[i].quick) {
        EXPECT_TRUE(got.empty()) << cases[i].what;
      }
    }
  }
}

}  // namespace
}  // namespace protocol
