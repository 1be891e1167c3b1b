#pragma once
// The process-wide service bus: named channels that components subscribe to and publish on,
// and the service lifecycle (STOPPED, STARTING, STARTED, STOPPING, EXITING).

#include "bus/values.h"

#include <spdlog/common.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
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

  // Whether anybody listens on the channel now, for a publisher that must not start work
  // nobody could finish (a download nobody can approve).
  bool has_subscribers(const std::string& channel);

  // Calls every subscriber on this thread, in order; a failing one is logged and skipped.
  std::vector<std::any> publish(const std::string& channel, Args args = {}, Kwargs kwargs = {});

  void start();  // fails (after exiting the bus) when a start subscriber fails
  void stop();
  void exit();
  // Waits while the bus is STARTING, then exits it on the calling thread if it is STARTED;
  // false when it was not (already stopping, stopped or exiting, or its start failed).
  bool exit_when_started();
  // Returns once the state is EXITING and no exit request is still being carried out.
  void block();

  // Asks the bus's own thread ("BUS_THREAD") to end the service, and returns at once; any
  // thread may call it, also one that a stop subscriber waits for. That thread runs
  // exit_when_started(), then `after` (a restart's image replacement), before block() lets go.
  void request_exit(std::function<void()> after = nullptr);
  // An exit request whose `after` starts the program again with its command line.
  void restart();

  BusState state() const { return state_.load(); }

  // One entry in the error log ("tolvex.log"); with traceback, the failure being handled too.
  void log(const std::string& message, spdlog::level::level_enum level = spdlog::level::info,
           bool traceback = false);

  // From now on SIGTERM (and SIGINT) make an exit request.
  void subscribe_signals();

  // Remembered so that restart() can start the program again the same way.
  static void set_command_line(int argc, char** argv);
  // As remembered by set_command_line; empty when it never was.
  static std::vector<std::string> started_command_line();

 private:
  struct Outcome {
    std::vector<std::any> results;
    std::exception_ptr first_failure;
  };
  Outcome deliver(const std::string& channel, const Args& args, const Kwargs& kwargs);
  void set_state(BusState state);
  void finish_exit();
  void start_bus_thread();
  void bus_loop();

  // Each channel's subscribers as an immutable list, in calling order (those that run last at
  // the end): subscribe and unsubscribe replace it, publish holds it while it calls.
  using SubscriberList = std::shared_ptr<const std::vector<Subscriber>>;
  std::mutex channels_mutex_;
  std::map<std::string, SubscriberList> channels_;

  std::atomic<BusState> state_{BusState::STOPPED};
  std::mutex state_mutex_;
  std::condition_variable state_changed_;
  // Exit requests not yet carried out, with the steps that follow them; under state_mutex_.
  std::vector<std::function<void()>> after_exit_;
  std::size_t exits_pending_ = 0;

  // The bus thread sleeps on the read end: an exit request and a termination signal each
  // write one byte.
  std::once_flag bus_thread_once_;
  std::thread bus_thread_;
  int wake_pipe_[2] = {-1, -1};
};

// The one bus of the process.
ServiceBus& global();

// The last answer of a lookup channel ("get_renderer", "get_protocol") as a T, or an empty T
// when nobody answered.
template <class T>
T last_answer(const std::string& channel) {
  auto results = global().publish(channel);
  return results.empty() ? T{} : as<T>(results.back(), channel);
}

}  // namespace bus
