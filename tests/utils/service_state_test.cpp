/*
 * Checks that Setting::is_service_running follows the process-wide bus. It is false before start,
 * true inside a start subscriber and after start returns, and false once stop_service moves the
 * bus to EXITING. The second test holds a start subscriber open to show that stop_service waits
 * for the start to finish and then runs the stop subscribers once. Both tests share bus::global(),
 * so each removes its handlers with the same event, owner pointer and name it subscribed with.
 */
#include "bus/service_bus.h"
#include "utils/setting.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

using namespace std::chrono_literals;

// Drives the process-wide bus; each test leaves it EXITING or STOPPED with no subscribers.
TEST(ServiceState, RunningWhileStartingOrStarted) {
  auto& bus = bus::global();
  int owner = 0;
  std::atomic<bool> seen_running{false};
  // The probe runs while start is still dispatching, so seen_running records the answer during the
  // starting phase rather than after it.
  bus.subscribe("start", &owner, "probe", [&](const bus::Args&, const bus::Kwargs&) -> std::any {
    seen_running = Setting::is_service_running();
    return {};
  });
  EXPECT_FALSE(Setting::is_service_running());
  bus.start();
  EXPECT_TRUE(seen_running.load());
  EXPECT_TRUE(Setting::is_service_running());
  Setting::stop_service();
  EXPECT_EQ(bus.state(), bus::BusState::EXITING);
  EXPECT_FALSE(Setting::is_service_running());
  Setting::stop_service();  // a second stop finds EXITING and returns at once
  bus.unsubscribe("start", &owner, "probe");
}

TEST(ServiceState, StopDuringStartingWaitsForTheStartThenExits) {
  auto& bus = bus::global();
  int owner = 0;
  std::promise<void> entered;
  std::atomic<bool> release{false};
  std::atomic<int> stops{0};
  bus.subscribe("start", &owner, "slow", [&](const bus::Args&, const bus::Kwargs&) -> std::any {
    entered.set_value();
    while (!release) std::this_thread::sleep_for(5ms);
    return {};
  });
  bus.subscribe("stop", &owner, "count", [&](const bus::Args&, const bus::Kwargs&) -> std::any {
    ++stops;
    return {};
  });
  std::thread starter([&] { bus.start(); });
  entered.get_future().wait();
  auto stopping = std::async(std::launch::async, [] { Setting::stop_service(); });
  // A 200 ms timeout with stops still at 0 shows stop_service is blocked behind the running start
  // and has not run any stop subscriber early.
  EXPECT_EQ(stopping.wait_for(200ms), std::future_status::timeout);
  EXPECT_EQ(stops.load(), 0);
  release = true;
  EXPECT_EQ(stopping.wait_for(5s), std::future_status::ready);
  starter.join();
  // Exactly one stop notification reaches the subscribers once the start thread is released.
  EXPECT_EQ(stops.load(), 1);
  EXPECT_EQ(bus.state(), bus::BusState::EXITING);
  bus.unsubscribe("start", &owner, "slow");
  bus.unsubscribe("stop", &owner, "count");
}
