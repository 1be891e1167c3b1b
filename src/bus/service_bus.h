#pragma once
// The process-wide service bus: named channels that components subscribe to and publish on,
// and the service lifecycle (STOPPED, STARTING, STARTED, STOPPING, EXITING).

#include "bus/values.h"

#include <spdlog/common.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bus {

enum class BusState { STOPPED, STARTING, STARTED, STOPPING, EXITING };

std::string_view to_string(BusState state);

// Who subscribed: an object and the name of its operation. Subscribing the same key twice
// to a channel is one subscription, and unsubscribe finds it by the key.
struct SubscriberKey {
  const void* owner = nullptr;
  std::string operation;
  bool operator==(const SubscriberKey&) const = default;
};

struct Subscriber {
  SubscriberKey key;
  Callback callback;
  bool runs_last = false;  // called after every other subscriber of the channel
};

class ServiceBus {
 public:
  ServiceBus() = default;
  ~ServiceBus();
  ServiceBus(const ServiceBus&) = delete;
  ServiceBus& operator=(const ServiceBus&) = delete;

  void subscribe(const std::string& channel, Subscriber subscriber);
  void subscribe(const std::string& channel, const void* owner, std::string operation, Callback callback);
  void unsubscribe(const std::string& channel, const SubscriberKey& key);
  void unsubscribe(const std::string& channel, const void* owner, std::string operation);

  // Calls every subscriber on this thread, in order; a failing one is logged and skipped.
  std::vector<std::any> publish(const std::string& channel, Args args = {}, Kwargs kwargs = {});

  void start();  // fails (after exiting the bus) when a start subscriber fails
  void stop();
  void exit();
  // Returns once the state is EXITING and no in-place restart is under way.
  void block();
  void restart();  // exit, then re-execute the program with its command line once block() returns

  // While an in-place restart runs on another thread, block() keeps the program from ending
  // before the new image replaces it; a restart that fails releases it again.
  void set_restart_pending(bool pending);

  BusState state() const { return state_.load(); }

  // One entry in the error log ("tolvex.log"); with traceback, the failure being handled too.
  void log(const std::string& message, spdlog::level::level_enum level = spdlog::level::info,
           bool traceback = false);

  // From now on SIGTERM (and SIGINT) make the bus exit, on a thread of the bus's own.
  void subscribe_signals();

  // Remembered so that restart() can start the program again the same way.
  static void set_command_line(int argc, char** argv);

 private:
  struct Outcome {
    std::vector<std::any> results;
    std::exception_ptr first_failure;
  };
  Outcome deliver(const std::string& channel, const Args& args, const Kwargs& kwargs);
  void set_state(BusState state);
  void signal_loop();

  std::mutex channels_mutex_;
  std::map<std::string, std::vector<Subscriber>> channels_;

  std::atomic<BusState> state_{BusState::STOPPED};
  std::mutex state_mutex_;
  std::condition_variable state_changed_;
  std::atomic<bool> restart_requested_{false};
  bool restart_pending_ = false;  // guarded by state_mutex_

  std::once_flag signals_once_;
  std::thread signal_thread_;
  int signal_pipe_[2] = {-1, -1};
};

// The one bus of the process.
ServiceBus& global();

// The last answer of a lookup channel ("get_renderer", "get_protocol") as a T, or an empty T
// when nobody answered.
template <class T>
T last_answer(const std::string& channel, ServiceBus& bus = global()) {
  auto results = bus.publish(channel);
  return results.empty() ? T{} : as<T>(results.back(), channel);
}

}  // namespace bus
