/*
 * Implements the bus: channels whose subscriber lists are copied on write, the lifecycle states,
 * and a background thread that carries out exit requests and termination signals. subscribe and
 * unsubscribe build a new list under channels_mutex_, so deliver calls subscribers on a snapshot
 * without the lock, and a subscriber may subscribe or unsubscribe during a publish. State changes
 * under state_mutex_ wake the waiters in exit_when_started and block. The bus thread starts on
 * first need and reads one byte at a time from a pipe that the signal handler and request_exit
 * write to.
 */
#include "bus/service_bus.h"

#include "log/log.h"
#include "log/thread_name.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>

namespace bus {
namespace {

auto logger() { return logging::get("server"); }

// Rethrowing is how the stored exception's type is reached; anything not derived from
// std::exception becomes "unknown failure".
std::string failure_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return bus::type_name(typeid(e)) + ": " + e.what();
  } catch (...) {
    return "unknown failure";
  }
}

// A function-local static is built on first use, so set_command_line can fill it from main.
std::vector<std::string>& command_line() {
  static std::vector<std::string> args;
  return args;
}

// What wakes the bus thread: one byte each. Termination signals write their (small, positive)
// number.
constexpr char QUIT = 0;
// 0 and -1 cannot be mistaken for a termination signal, whose numbers are positive.
constexpr char EXIT_REQUEST = -1;

// Atomic because the signal handler reads it; -1 means no bus receives signals.
std::atomic<int> signal_write_fd{-1};

// The handler only writes one byte, and a failed write is ignored.
extern "C" void on_termination_signal(int signo) {
  const int fd = signal_write_fd.load();
  if (fd >= 0) {
    const char byte = static_cast<char>(signo);
    [[maybe_unused]] auto n = ::write(fd, &byte, 1);
  }
}

}  // namespace

std::string_view to_string(BusState state) {
  switch (state) {
    case BusState::STOPPED: return "STOPPED";
    case BusState::STARTING: return "STARTING";
    case BusState::STARTED: return "STARTED";
    case BusState::STOPPING: return "STOPPING";
    case BusState::EXITING: return "EXITING";
  }
  // Reached only for a value outside the enumerators.
  return "?";
}

ServiceBus::~ServiceBus() {
  // Nothing to tear down when the bus thread never started.
  if (!bus_thread_.joinable()) return;
  int mine = wake_pipe_[1];
  // The signal handler is detached only if it still writes to this bus's pipe, before that pipe is
  // closed.
  signal_write_fd.compare_exchange_strong(mine, -1);
  // QUIT makes bus_loop return, so the join below completes.
  [[maybe_unused]] auto n = ::write(wake_pipe_[1], &QUIT, 1);
  bus_thread_.join();
  ::close(wake_pipe_[0]);
  ::close(wake_pipe_[1]);
}

void ServiceBus::subscribe(const std::string& channel, Subscriber subscriber) {
  std::lock_guard lock(channels_mutex_);
  auto& list = channels_[channel];
  // A fresh copy is built because a publish may still be iterating the old list.
  auto next = list ? std::make_shared<std::vector<Subscriber>>(*list) : std::make_shared<std::vector<Subscriber>>();
  if (std::any_of(next->begin(), next->end(), [&](const Subscriber& s) { return s.key == subscriber.key; })) return;
  // Ordinary subscribers go before the first runs_last one: [a, z(last)] plus b gives [a, b, z].
  const auto place = subscriber.runs_last
                         ? next->end()
                         : std::find_if(next->begin(), next->end(), [](const Subscriber& s) { return s.runs_last; });
  next->insert(place, std::move(subscriber));
  list = std::move(next);
}

void ServiceBus::subscribe(const std::string& channel, const void* owner, std::string operation, Callback callback) {
  subscribe(channel, Subscriber{{owner, std::move(operation)}, std::move(callback)});
}

void ServiceBus::unsubscribe(const std::string& channel, const SubscriberKey& key) {
  std::lock_guard lock(channels_mutex_);
  auto it = channels_.find(channel);
  if (it == channels_.end()) return;
  auto next = std::make_shared<std::vector<Subscriber>>(*it->second);
  // When nothing matched, the old list stays untouched.
  if (std::erase_if(*next, [&](const Subscriber& s) { return s.key == key; }) == 0) return;
  if (next->empty()) {
    // An emptied channel is erased, so has_subscribers reports it as unheard.
    channels_.erase(it);
  } else {
    it->second = std::move(next);
  }
}

void ServiceBus::unsubscribe(const std::string& channel, const void* owner, std::string operation) {
  unsubscribe(channel, SubscriberKey{owner, std::move(operation)});
}

bool ServiceBus::has_subscribers(const std::string& channel) {
  std::lock_guard lock(channels_mutex_);
  // Because empty channels are erased, a present channel has at least one subscriber.
  return channels_.contains(channel);
}

ServiceBus::Outcome ServiceBus::deliver(const std::string& channel, const Args& args, const Kwargs& kwargs) {
  SubscriberList snapshot;
  {
    std::lock_guard lock(channels_mutex_);
    auto it = channels_.find(channel);
    // Copying the shared_ptr keeps this list alive even if a subscriber replaces it during the
    // calls below.
    if (it != channels_.end()) snapshot = it->second;
  }
  Outcome outcome;
  if (!snapshot) return outcome;
  for (const auto& subscriber : *snapshot) {
    try {
      // A failing subscriber adds no result, so results can be shorter than the subscriber list.
      outcome.results.push_back(subscriber.callback(args, kwargs));
    } catch (...) {
      auto failure = std::current_exception();
      const std::string text = "Error in '" + channel + "' listener " + subscriber.key.operation + ": " +
                               failure_text(failure);
      logger()->error(text);
      logging::file_log(spdlog::level::err, text);
      // Only the first failure is kept; start() rethrows it.
      if (!outcome.first_failure) outcome.first_failure = failure;
    }
  }
  return outcome;
}

std::vector<std::any> ServiceBus::publish(const std::string& channel, Args args, Kwargs kwargs) {
  // Failures are already logged by deliver and go no further here.
  return deliver(channel, args, kwargs).results;
}

void ServiceBus::set_state(BusState state) {
  {
    std::lock_guard lock(state_mutex_);
    // Storing under the mutex stops a waiter from missing the notify between checking its
    // predicate and sleeping.
    state_.store(state);
  }
  log("Bus STATE: " + std::string(to_string(state)));
  state_changed_.notify_all();
}

void ServiceBus::start() {
  set_state(BusState::STARTING);
  auto outcome = deliver("start", {}, {});
  // A failed start still runs the stop and exit subscribers before the failure reaches the caller.
  if (outcome.first_failure) {
    log("Shutting down due to error in start listener: " + failure_text(outcome.first_failure),
        spdlog::level::err);
    exit();
    std::rethrow_exception(outcome.first_failure);
  }
  set_state(BusState::STARTED);
}

void ServiceBus::stop() {
  set_state(BusState::STOPPING);
  deliver("stop", {}, {});
  set_state(BusState::STOPPED);
}

void ServiceBus::exit() {
  set_state(BusState::STOPPING);
  finish_exit();
}

// The state passes through STOPPED before EXITING, and the exit subscribers run last.
void ServiceBus::finish_exit() {
  deliver("stop", {}, {});
  set_state(BusState::STOPPED);
  set_state(BusState::EXITING);
  deliver("exit", {}, {});
}

bool ServiceBus::exit_when_started() {
  {
    std::unique_lock lock(state_mutex_);
    // A start in progress is waited out, so exiting never overlaps the start subscribers.
    state_changed_.wait(lock, [this] { return state_.load() != BusState::STARTING; });
    // Taken under the lock, so that of two threads asking at once only one exits.
    if (state_.load() != BusState::STARTED) return false;
    state_.store(BusState::STOPPING);
  }
  // The state was already stored under the lock above, so only set_state's logging and wake-up are
  // repeated here.
  log("Bus STATE: " + std::string(to_string(BusState::STOPPING)));
  state_changed_.notify_all();
  finish_exit();
  return true;
}

void ServiceBus::block() {
  std::unique_lock lock(state_mutex_);
  // exits_pending_ keeps block() waiting while after-steps, such as a restart's exec, still run on
  // the bus thread.
  state_changed_.wait(lock, [this] { return state_.load() == BusState::EXITING && exits_pending_ == 0; });
}

void ServiceBus::request_exit(std::function<void()> after) {
  start_bus_thread();
  if (wake_pipe_[1] < 0) {
    logger()->error("Cannot ask the bus thread to end the service");
    return;
  }
  {
    std::lock_guard lock(state_mutex_);
    after_exit_.push_back(std::move(after));
    // Counted before the byte is written, so block() cannot see EXITING with nothing pending
    // before the bus thread takes this request.
    ++exits_pending_;
  }
  // A full pipe already holds a wake-up, which carries out every request made before it.
  [[maybe_unused]] auto n = ::write(wake_pipe_[1], &EXIT_REQUEST, 1);
}

void ServiceBus::restart() {
  request_exit([this] {
    const auto& args = command_line();
    // Empty when set_command_line was never called.
    if (args.empty()) {
      log("Cannot restart: the command line is unknown", spdlog::level::err);
      return;
    }
    std::vector<char*> argv;
    // execv takes char*; the strings live in the static vector, so the pointers stay valid.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv("/proc/self/exe", argv.data());
    // execv returns only on failure, leaving errno set.
    log(std::string("Cannot restart: ") + std::strerror(errno), spdlog::level::err);
  });
}

void ServiceBus::log(const std::string& message, spdlog::level::level_enum level, bool traceback) {
  std::string text = message;
  if (traceback) {
    // Only inside a handler is there a current exception to append.
    if (auto failure = std::current_exception()) text += "\n" + failure_text(failure);
  }
  logging::file_log(level, text);
}

void ServiceBus::subscribe_signals() {
  start_bus_thread();
  if (wake_pipe_[1] < 0) return;
  int none = -1;
  // Only the first bus to ask gets the signals; later calls leave the handler pointing where it
  // was.
  if (!signal_write_fd.compare_exchange_strong(none, wake_pipe_[1])) return;
  struct sigaction action {};
  action.sa_handler = on_termination_signal;
  sigemptyset(&action.sa_mask);
  // SA_RESTART has system calls interrupted in other threads restarted rather than failing with
  // EINTR.
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
}

void ServiceBus::start_bus_thread() {
  std::call_once(bus_thread_once_, [this] {
    // O_CLOEXEC keeps the pipe from leaking into the image that restart() execs.
    if (::pipe2(wake_pipe_, O_CLOEXEC) != 0) {
      logger()->error("Cannot start the bus thread: {}", std::strerror(errno));
      // -1 tells request_exit and subscribe_signals that the thread does not exist.
      wake_pipe_[0] = wake_pipe_[1] = -1;
      return;
    }
    ::fcntl(wake_pipe_[1], F_SETFL, O_NONBLOCK);
    bus_thread_ = std::thread([this] { bus_loop(); });
  });
}

// Exit requests and termination signals end the service here, on a thread that no component
// waits for, so that any thread may ask.
void ServiceBus::bus_loop() {
  logging::set_thread_name("BUS_THREAD");
  for (;;) {
    char byte = QUIT;
    const ssize_t n = ::read(wake_pipe_[0], &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    // End of file, a read error or QUIT end the loop.
    if (n <= 0 || byte == QUIT) return;
    if (byte != EXIT_REQUEST) logger()->info("Signal {} received, exiting", static_cast<int>(byte));
    std::vector<std::function<void()>> after;
    std::size_t taken = 0;
    {
      std::lock_guard lock(state_mutex_);
      // Every request pending at this moment is served by this one wake-up; a later byte finds an
      // empty list, and exit_when_started then returns false.
      after.swap(after_exit_);
      taken = exits_pending_;
    }
    try {
      // Returns false without acting when the bus is not STARTED.
      exit_when_started();
    } catch (const std::exception& e) {
      log(std::string("Error while exiting: ") + e.what(), spdlog::level::err);
    }
    for (const auto& step : after) {
      // The default null after-step is skipped.
      if (!step) continue;
      try {
        step();
      } catch (const std::exception& e) {
        log(std::string("Error after the exit: ") + e.what(), spdlog::level::err);
      }
    }
    {
      std::lock_guard lock(state_mutex_);
      // Only the requests taken above are subtracted, so ones added since keep block() waiting.
      exits_pending_ -= taken;
    }
    state_changed_.notify_all();
  }
}

void ServiceBus::set_command_line(int argc, char** argv) {
  auto& args = command_line();
  // The strings are copied, so the caller's argv need not outlive this call.
  args.assign(argv, argv + argc);
}

std::vector<std::string> ServiceBus::started_command_line() { return command_line(); }

ServiceBus& global() {
  // Created on first call and destroyed at process exit, when its destructor stops the bus thread.
  static ServiceBus bus;
  return bus;
}

}  // namespace bus
