/*
 * Connects plugins' start and stop to the bus channels of those names and runs PeriodicTimer's
 * callback on its own thread. The timer's mutex guards running_ and thread_. start launches run(),
 * which sleeps on the condition variable between ticks. stop clears running_, wakes the thread and
 * joins it, so a tick already in progress is allowed to finish.
 */
#include "bus/bus_plugin.h"

#include "log/log.h"
#include "log/thread_name.h"

namespace bus {

void BusPlugin::subscribe() {
  auto& service_bus = global();
  // The key is this plus "start", so subscribing twice is one subscription, and unsubscribe
  // removes it by the same key.
  service_bus.subscribe("start", this, "start", [this](const Args&, const Kwargs&) -> std::any { start(); return {}; });
  service_bus.subscribe("stop", this, "stop", [this](const Args&, const Kwargs&) -> std::any { stop(); return {}; });
}

void BusPlugin::unsubscribe() {
  auto& service_bus = global();
  service_bus.unsubscribe("start", this, "start");
  service_bus.unsubscribe("stop", this, "stop");
}

PeriodicTimer::PeriodicTimer(std::function<void()> callback, std::chrono::milliseconds period, std::string thread_name)
    : callback_(std::move(callback)), period_(period), thread_name_(std::move(thread_name)) {}

PeriodicTimer::~PeriodicTimer() { stop(); }

void PeriodicTimer::start() {
  std::lock_guard lock(mutex_);
  // A second start while running does nothing, so there is at most one timer thread.
  if (running_) return;
  running_ = true;
  thread_ = std::thread([this] { run(); });
}

void PeriodicTimer::stop() {
  std::thread finished;
  {
    std::lock_guard lock(mutex_);
    running_ = false;
    // The thread is moved out under the lock but joined outside it, because run() must take the
    // mutex to see running_ false; joining while holding it would deadlock.
    finished = std::move(thread_);
  }
  wake_.notify_all();
  if (finished.joinable()) finished.join();
}

void PeriodicTimer::run() {
  logging::set_thread_name(thread_name_);
  std::unique_lock lock(mutex_);
  while (running_) {
    // The predicate returns true only when stopped, which breaks out before calling; a plain
    // timeout runs the callback, so the first call comes one full period after start.
    if (wake_.wait_for(lock, period_, [this] { return !running_; })) break;
    // The callback runs unlocked so stop() can set running_ meanwhile; the loop condition then
    // ends the thread after this tick.
    lock.unlock();
    try {
      callback_();
    } catch (const std::exception& e) {
      // A throwing tick is logged to both logs and the timer keeps running.
      logging::get("server")->error("{} tick failed: {}", thread_name_, e.what());
      global().log(thread_name_ + " tick failed: " + e.what(), spdlog::level::err);
    }
    lock.lock();
  }
}

}  // namespace bus
