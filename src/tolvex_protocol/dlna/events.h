#pragma once
// GENA eventing pieces: one subscription (ObserveClient) with its NOTIFY sender, the property
// set and LastChange documents, the SUBSCRIBE header rules, the callback-URL check, and the
// small bounded pool the notifications go out on.

#include "protocol/state_value.h"
#include "utils/address.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace protocol {

// Evented changes in delivery order: variable name and value.
using Changes = std::vector<std::pair<std::string, StateValue>>;

// One entry per variable, in the order of its first arrival, with the value of its last.
Changes coalesce(Changes queued);

// The NOTIFY body: per-variable properties for ConnectionManager, one LastChange otherwise.
std::string build_property_set(const std::string& service, const Changes& changes);
// The LastChange event document (always in the AVTransport metadata namespace).
std::string build_last_change(const Changes& changes);

// The callback's numeric host (with port) and the rest of the URL after it.
struct CallbackTarget {
  std::string host;
  std::string path;
};
CallbackTarget split_callback(std::string_view url);

struct NotifyHeaders {
  std::string host;
  std::string path;
  std::string server;
  std::string sid;
  long long seq = 0;
  long long timeout = 0;
};
// The whole NOTIFY request, headers in their fixed order, then the body.
std::string build_notify_request(const NotifyHeaders& headers, const std::string& body);

// Connects to `host` (port 80 when it names none) and writes `request` within `limit`, then
// waits, within the same limit, for the answer to begin, whose content is never read. Fails
// (throws) on an unusable host, a refused or slow connection or write; a silent answer is no failure.
void send_notify(const std::string& host, const std::string& request,
                 std::chrono::milliseconds limit = std::chrono::seconds(5));

class ObserveClient {
 public:
  ObserveClient(std::string service, std::string url, long long timeout = 1800);
  ObserveClient(const ObserveClient&) = delete;
  ObserveClient& operator=(const ObserveClient&) = delete;

  bool is_timeout() const;
  void update(long long timeout = 1800);
  // One NOTIFY with `data` as body; seq advances once it is written. Throws on failure;
  // does nothing once the subscription is removed.
  void send_event_callback(const std::string& data);

  const std::string url;
  const std::string service;
  // startTime and timeout change on renewal while deliveries read them.
  std::atomic<long long> startTime;
  const std::string sid;
  std::atomic<long long> timeout;
  long long seq = 0;  // under send_lock
  const std::string host;
  const std::string path;
  std::atomic<int> error{0};
  // Set once the subscription is cancelled, expired or given up: nothing is sent to it after.
  std::atomic<bool> removed{false};

  // Held from reading seq until it has advanced, so SEQ values go out in order.
  std::mutex send_lock;

  // Deliveries waiting for this subscriber, sent one after another in this order. Nothing
  // goes out before `released` (the SUBSCRIBE answer has been written).
  std::mutex outbox_lock;
  std::deque<std::function<void()>> outbox;
  bool released = false;
  bool draining = false;
};

// The "Second-N" duration of a TIMEOUT header ("Second-1800" when absent): the whole number
// after its last "-". Fails for anything else (Second-infinite).
long long subscribe_timeout(const std::optional<std::string>& header);

// The URL between the first "<" of a CALLBACK header and the next ">"; fails without one.
std::string callback_url(std::string_view header);

// Why a callback may not be used, or nothing when it may: an http URL of at most 256 bytes whose
// numeric host is the subscriber's own address, in a served subnet or on loopback, and not the
// device's own HTTP endpoint.
std::optional<std::string> refuse_callback(std::string_view url, const std::string& peer_address,
                                           const AddressSet& served, int own_port);

// A fixed number of named worker threads taking jobs in order; joined on destruction.
class WorkerPool {
 public:
  WorkerPool(size_t threads, std::string thread_name);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Ignored once the pool is shutting down; a delayed job waits without holding a thread.
  void post(std::function<void()> job, std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  // Drops waiting jobs and joins the threads after their current job; idempotent.
  void shutdown();

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> jobs_;  // by due time
  bool stopping_ = false;
  const std::string thread_name_;
  std::vector<std::thread> threads_;
};

}  // namespace protocol
