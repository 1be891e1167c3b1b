#pragma once
// The base of everything that starts and stops with the service, and the periodic timer.

#include "bus/service_bus.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace bus {

// Every bus plugin runs on the process's one bus, global().
class BusPlugin {
 public:
  virtual ~BusPlugin() = default;

  virtual void start() {}
  virtual void stop() {}

  // Subscribes start and stop to the bus channels of the same names.
  virtual void subscribe();
  virtual void unsubscribe();
};

// Calls a callback every period on a thread of the given name while the service runs.
class PeriodicTimer : public BusPlugin {
 public:
  PeriodicTimer(std::function<void()> callback, std::chrono::milliseconds period, std::string thread_name);
  ~PeriodicTimer() override;

  void start() override;
  void stop() override;  // lets a call in progress finish, then joins the thread

 private:
  void run();

  std::function<void()> callback_;
  std::chrono::milliseconds period_;
  std::string thread_name_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool running_ = false;
  std::thread thread_;
};

}  // namespace bus
