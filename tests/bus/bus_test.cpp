/*
 * Exercises ServiceBus through its public calls: publish gathers each subscriber's result in
 * subscription order, holds a last subscriber to the end and leaves throwing ones out. start, exit
 * and block walk the states from STOPPED through STARTING, STARTED and STOPPING to EXITING,
 * publishing a channel at each step. request_exit returns at once and leaves the stop, and any
 * step given with it, to run later while block waits for them. Threads race subscribe, publish and
 * unsubscribe on one bus, and PeriodicTimer ticks either under the global bus or on its own.
 */
#include "bus/bus_plugin.h"
#include "bus/service_bus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <pthread.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using bus::Args;
using bus::BusState;
using bus::Kwargs;
using bus::ServiceBus;

namespace {

// Makes a callback that ignores its arguments and returns value in a std::any, so as_int can read
// it back.
bus::Callback returning(int value) {
  return [value](const Args&, const Kwargs&) -> std::any { return value; };
}

int as_int(const std::any& v) { return std::any_cast<int>(v); }

}  // namespace

TEST(ServiceBusPublish, ResultsInSubscriptionOrderAndEmptyWithoutSubscribers) {
  ServiceBus bus;
  EXPECT_TRUE(bus.publish("nobody").empty());
  int a = 0, b = 0;
  bus.subscribe("ch", &a, "one", returning(1));
  bus.subscribe("ch", &b, "two", returning(2));
  auto results = bus.publish("ch");
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(as_int(results[0]), 1);
  EXPECT_EQ(as_int(results[1]), 2);
}

TEST(ServiceBusPublish, SameOwnerAndOperationIsOneSubscription) {
  ServiceBus bus;
  int owner = 0, other = 0;
  bus.subscribe("ch", &owner, "op", returning(1));
  // A second subscribe with the same owner and operation adds no entry, so three subscribes give
  // two results.
  bus.subscribe("ch", &owner, "op", returning(9));
  bus.subscribe("ch", &other, "op", returning(2));
  EXPECT_EQ(bus.publish("ch").size(), 2u);
  bus.unsubscribe("ch", &owner, "op");
  auto results = bus.publish("ch");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(as_int(results[0]), 2);
  bus.unsubscribe("ch", &owner, "missing");  // nothing there: no effect
  EXPECT_EQ(bus.publish("ch").size(), 1u);
}

TEST(ServiceBusPublish, FailingSubscriberIsSkippedAndOthersStillRun) {
  ServiceBus bus;
  int a = 0, b = 0, c = 0;
  bus.subscribe("ch", &a, "one", returning(1));
  bus.subscribe("ch", &b, "boom", [](const Args&, const Kwargs&) -> std::any { throw std::runtime_error("boom"); });
  bus.subscribe("ch", &c, "three", returning(3));
  auto results = bus.publish("ch");
  // The throwing callback yields no result, so the value 3 sits at index 1, not 2.
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(as_int(results[1]), 3);
}

TEST(ServiceBusPublish, SubscriberUnsubscribingItselfIsCalledOnceByThatPublish) {
  ServiceBus bus;
  int calls = 0, later = 0;
  bus.subscribe("ch", &calls, "once", [&](const Args&, const Kwargs&) -> std::any {
    ++calls;
    // Removing itself inside its own callback must not disturb the publish in progress: later
    // still runs on both publishes.
    bus.unsubscribe("ch", &calls, "once");
    return {};
  });
  bus.subscribe("ch", &later, "later", [&](const Args&, const Kwargs&) -> std::any {
    ++later;
    return {};
  });
  bus.publish("ch");
  bus.publish("ch");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(later, 2);
}

TEST(ServiceBusPublish, RunsLastSubscriberAfterEveryOther) {
  ServiceBus bus;
  std::vector<std::string> order;
  int server = 0, a = 0, b = 0;
  auto record = [&](std::string name) {
    return [&order, name](const Args&, const Kwargs&) -> std::any {
      order.push_back(name);
      return {};
    };
  };
  // The trailing true marks the server as the last subscriber, so it runs after a and b although
  // it subscribed first.
  bus.subscribe("start", bus::Subscriber{{&server, "start"}, record("server"), true});
  bus.subscribe("start", &a, "start", record("a"));
  bus.subscribe("start", &b, "start", record("b"));
  bus.publish("start");
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "server"}));

  // One that subscribes again goes behind the others, still before the last.
  order.clear();
  bus.unsubscribe("start", &a, "start");
  bus.subscribe("start", &a, "start", record("a"));
  bus.publish("start");
  EXPECT_EQ(order, (std::vector<std::string>{"b", "a", "server"}));
}

TEST(ServiceBusValues, TypedCallbacksReadArgumentsAndFailLoudlyOnWrongKinds) {
  ServiceBus bus;
  int owner = 0;
  std::string seen;
  bus.subscribe("notify", &owner, "notify", bus::typed([&](std::string title, std::string message) {
                  seen = title + "|" + message;
                }));
  // bus::args packs positional values; typed converts each one to the lambda's parameter type and
  // calls it only when both count and types match.
  EXPECT_EQ(bus.publish("notify", bus::args("Tolvex", "SSDP Can't start")).size(), 1u);
  EXPECT_EQ(seen, "Tolvex|SSDP Can't start");
  // A number where a text belongs, a missing argument and a surplus one are failures, not guesses.
  EXPECT_TRUE(bus.publish("notify", bus::args(1, "x")).empty());
  EXPECT_TRUE(bus.publish("notify", bus::args("only")).empty());
  EXPECT_TRUE(bus.publish("notify", bus::args("a", "b", "c")).empty());
  // seen is unchanged, so none of the three failing publishes reached the lambda.
  EXPECT_EQ(seen, "Tolvex|SSDP Can't start");
  // as throws BusTypeError when the std::any holds another type than the one asked for.
  EXPECT_THROW(bus::as<int>(std::any(std::string("x")), "value"), bus::BusTypeError);
}

TEST(ServiceBusLifecycle, StartStopExitAndBlock) {
  ServiceBus bus;
  std::vector<std::string> seen;
  int owner = 0;
  for (const char* channel : {"start", "stop", "exit"}) {
    bus.subscribe(channel, &owner, channel, [&seen, &bus, channel](const Args&, const Kwargs&) -> std::any {
      seen.push_back(std::string(channel) + "@" + std::string(bus::to_string(bus.state())));
      return {};
    });
  }
  EXPECT_EQ(bus.state(), BusState::STOPPED);
  bus.start();
  EXPECT_EQ(bus.state(), BusState::STARTED);
  // block runs on another thread because it returns only after exit; the 50 ms timeout shows it
  // still waits while STARTED.
  auto blocked = std::async(std::launch::async, [&] { bus.block(); });
  EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  bus.exit();
  EXPECT_EQ(blocked.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(bus.state(), BusState::EXITING);
  EXPECT_EQ(seen, (std::vector<std::string>{"start@STARTING", "stop@STOPPING", "exit@EXITING"}));
  bus.start();  // from EXITING the service starts again
  EXPECT_EQ(bus.state(), BusState::STARTED);
  bus.exit();
}

TEST(ServiceBusLifecycle, FailingStartSubscriberExitsTheBusAndFailsStart) {
  ServiceBus bus;
  int good = 0, bad = 0, stopped = 0;
  bus.subscribe("start", &good, "start", returning(1));
  bus.subscribe("start", &bad, "start", [](const Args&, const Kwargs&) -> std::any {
    throw std::runtime_error("cannot bind");
  });
  bus.subscribe("stop", &stopped, "stop", [&](const Args&, const Kwargs&) -> std::any {
    ++stopped;
    return {};
  });
  // The start subscriber's exception reaches the caller of start, by which time the bus has
  // published stop once and moved to EXITING.
  EXPECT_THROW(bus.start(), std::runtime_error);
  EXPECT_EQ(bus.state(), BusState::EXITING);
  EXPECT_EQ(stopped, 1);
  bus.block();  // already EXITING: returns at once
}

TEST(ServiceBusConcurrency, PublishersSubscribersAndUnsubscribersRaceSafely) {
  ServiceBus bus;
  std::atomic<int> calls{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        bus.subscribe("ch", &calls, "op" + std::to_string(t), [&](const Args&, const Kwargs&) -> std::any {
          ++calls;
          bus.publish("nested");
          return {};
        });
        bus.publish("ch");
        bus.unsubscribe("ch", &calls, "op" + std::to_string(t));
      }
    });
  }
  for (auto& th : threads) th.join();
  done = true;
  // Each publish on ch runs at least that thread's own subscription, made just before and removed
  // just after: 3 threads times 500 rounds gives at least 1500 calls.
  EXPECT_GE(calls.load(), 1500);
}

// The timer is a bus plugin, so it runs on the process's bus.
TEST(PeriodicTimer, TicksOnItsThreadAndStopsWithoutAnotherTick) {
  // bus::global is shared across the process, so the test exits it and unsubscribes the timer to
  // leave nothing ticking behind.
  auto& bus = bus::global();
  std::atomic<int> ticks{0};
  bus::PeriodicTimer timer([&] { ++ticks; }, std::chrono::milliseconds(20), "TEST_TIMER_THREAD");
  timer.subscribe();
  bus.start();
  while (ticks.load() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  bus.exit();
  timer.unsubscribe();
  const int after_stop = ticks.load();
  // 80 ms is four timer periods of 20 ms, so a tick surviving the exit would change the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  EXPECT_EQ(ticks.load(), after_stop);
}

TEST(PeriodicTimer, FailingTickKeepsTheTimerGoing) {
  std::atomic<int> ticks{0};
  bus::PeriodicTimer timer([&] {
    ++ticks;
    throw std::runtime_error("tick failed");
  }, std::chrono::milliseconds(10), "TEST_TIMER_THREAD");
  // Without a bus, start and stop drive the timer directly; reaching three ticks proves no
  // throwing tick ended it.
  timer.start();
  while (ticks.load() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  timer.stop();
  SUCCEED();
}

std::string thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

// The mpv renderer's give-up and the SSDP bind failure ask from threads that the service's stop
// joins: the request must return at once and the stop run elsewhere.
TEST(ServiceBusExitRequest, FromAThreadThatTheStopJoins) {
  ServiceBus bus;
  int owner = 0;
  std::thread worker;
  std::promise<void> stopping;
  std::string stopped_on;
  bus.subscribe("start", &owner, "start", [&](const Args&, const Kwargs&) -> std::any {
    // The worker waits on done until the stop callback releases it, so the stop cannot run on this
    // worker's thread, or its join would wait on itself.
    worker = std::thread([&, done = stopping.get_future()]() mutable {
      bus.request_exit();
      done.wait();
    });
    return {};
  });
  bus.subscribe("stop", &owner, "stop", [&](const Args&, const Kwargs&) -> std::any {
    stopped_on = thread_name();
    stopping.set_value();
    worker.join();
    return {};
  });
  bus.start();
  auto blocked = std::async(std::launch::async, [&] { bus.block(); });
  ASSERT_EQ(blocked.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(bus.state(), BusState::EXITING);
  // The stop ran on the bus's own thread, named BUS_THREAD, not on the worker or the test thread.
  EXPECT_EQ(stopped_on, "BUS_THREAD");
}

TEST(ServiceBusExitRequest, DuringTheStartWaitsForStartedThenExits) {
  ServiceBus bus;
  int owner = 0;
  std::vector<std::string> seen;
  std::mutex mutex;
  auto record = [&](const std::string& what) {
    std::lock_guard lock(mutex);
    seen.push_back(what + "@" + std::string(bus::to_string(bus.state())));
  };
  bus.subscribe("start", &owner, "start", [&](const Args&, const Kwargs&) -> std::any {
    bus.request_exit();  // returns at once although the bus is STARTING
    // The sleep keeps the bus in STARTING for 100 ms after the request, showing the exit waits for
    // the start to finish.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    record("start");
    return {};
  });
  bus.subscribe("stop", &owner, "stop", [&](const Args&, const Kwargs&) -> std::any {
    record("stop");
    return {};
  });
  bus.start();
  bus.block();
  std::lock_guard lock(mutex);
  EXPECT_EQ(seen, (std::vector<std::string>{"start@STARTING", "stop@STOPPING"}));
}

// A restart replaces the process after the exit; until that step has ended, block() must not
// let the program end. A step that fails is logged and the program may end after all.
TEST(ServiceBusExitRequest, BlockWaitsForTheStepAfterTheExit) {
  for (const bool fails : {false, true}) {
    ServiceBus bus;
    bus.start();
    std::promise<void> release;
    std::atomic<bool> step_ran{false};
    // The step is a callable run after the exit; a shared future lets the lambda's copy wait on
    // release.
    bus.request_exit([&, go = release.get_future().share()] {
      go.wait();
      step_ran = true;
      if (fails) throw std::runtime_error("cannot replace the process");
    });
    auto blocked = std::async(std::launch::async, [&] { bus.block(); });
    // Within 200 ms block is still waiting while the step is held, although the state is already
    // EXITING.
    EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout) << fails;
    EXPECT_EQ(bus.state(), BusState::EXITING) << fails;
    release.set_value();
    EXPECT_EQ(blocked.wait_for(std::chrono::seconds(5)), std::future_status::ready) << fails;
    EXPECT_TRUE(step_ran) << fails;
  }
}

TEST(ServiceBusExitRequest, WithTheServiceStoppedOnlyTheStepRuns) {
  ServiceBus bus;
  int owner = 0;
  std::atomic<int> stops{0};
  bus.subscribe("stop", &owner, "stop", [&](const Args&, const Kwargs&) -> std::any {
    ++stops;
    return {};
  });
  std::promise<void> ran;
  // The bus never started, so request_exit runs the step but publishes no stop, and the state
  // stays STOPPED.
  bus.request_exit([&] { ran.set_value(); });
  ASSERT_EQ(ran.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(bus.state(), BusState::STOPPED);
  EXPECT_EQ(stops.load(), 0);
}
