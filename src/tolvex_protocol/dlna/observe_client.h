#pragma once
// One GENA subscription (ObserveClient) and the client that sends it NOTIFY requests over TCP
// within a time limit.

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

namespace protocol {

class Subscriptions;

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
  // sends nothing once the subscription is removed.
  void send_event_callback(const std::string& data);

  // Cancelled, expired or given up: no NOTIFY starts after this (one under way may finish).
  void remove() { removed_ = true; }
  bool removed() const { return removed_; }

  const std::string url;
  const std::string service;
  // startTime and timeout change on renewal while deliveries read them.
  std::atomic<long long> startTime;
  const std::string sid;
  std::atomic<long long> timeout;
  long long seq = 0;  // under send_lock_
  const std::string host;
  const std::string path;
  std::atomic<int> error{0};

 private:
  friend class Subscriptions;

  std::atomic<bool> removed_{false};
  // Held from reading seq until it has advanced, so SEQ values go out in order.
  std::mutex send_lock_;

  // The deliveries waiting for this subscriber, sent one after another in this order; kept by
  // Subscriptions. Nothing goes out before `released_` (the SUBSCRIBE answer has been written).
  std::mutex outbox_lock_;
  std::deque<std::function<void()>> outbox_;
  bool released_ = false;
  bool draining_ = false;  // a pool job is on its way for this subscriber
};

}  // namespace protocol
