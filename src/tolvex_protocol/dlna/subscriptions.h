#pragma once
// The GENA subscriptions of one protocol: subscribe, renew, remove and release; the pending and
// active sets; the event thread's delivery cycle, at most once a second and only when something
// changed; and the threads the NOTIFYs go out on, which exist only while deliveries are waiting.

#include "tolvex_protocol/dlna/event_codec.h"
#include "tolvex_protocol/dlna/observe_client.h"
#include "utils/worker_pool.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace protocol {

// A SUBSCRIBE that would pass the subscription cap.
class SubscriptionLimit : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Subscriptions {
 public:
  // What the protocol's state table tells its subscriptions.
  struct StateSource {
    std::function<Changes()> take_changes;                         // queued since the last call, coalesced
    std::function<StateValue(const std::string& name)> value_of;   // a variable's current value
    std::function<std::string(const std::string& name)> service_of;  // its service; "" when unknown
  };

  // Pending and active subscriptions together never exceed this.
  static constexpr std::size_t MAX_SUBSCRIPTIONS = 300;
  // How long after the SUBSCRIBE answer the first event waits: the answer has been written
  // then, but the control point may not have read it yet, and GUPnP drops events for an SID
  // it has not been told.
  static constexpr std::chrono::milliseconds FIRST_EVENT_DELAY{300};
  // Deliveries waiting for one subscriber; past this a subscriber that cannot keep up loses
  // the delivery, and it counts as failed.
  static constexpr std::size_t OUTBOX_LIMIT = 30;
  // A subscriber hears at most once per cycle; changes within it are coalesced per variable.
  static constexpr std::chrono::milliseconds CYCLE{1000};
  // How long the first change after a quiet spell waits for the ones that come with it (the
  // several variables one action or one player report stores).
  static constexpr std::chrono::milliseconds GATHER{50};

  explicit Subscriptions(StateSource state);
  ~Subscriptions();  // stop()
  Subscriptions(const Subscriptions&) = delete;
  Subscriptions& operator=(const Subscriptions&) = delete;

  struct Subscription {
    std::string sid;
    std::string timeout;                   // "Second-" and the seconds
    std::shared_ptr<ObserveClient> added;  // the new subscription; null when one was renewed
  };
  // A new pending subscription, or the live one of the same callback and service renewed.
  // Throws SubscriptionLimit when the cap is reached.
  Subscription add(const std::string& service, const std::string& url, long long timeout);
  // 200 when `sid` names a live subscription, pending or active; 412 otherwise, also once it
  // has been removed.
  int renew(const std::string& sid, long long timeout);
  // 200 and the subscription removed at once (nothing more is sent to it); 412 as for renew.
  int remove(const std::string& sid);
  // Lets a new subscription's deliveries go out, its first event first; called once the
  // SUBSCRIBE answer has been written, since control points drop events of unknown SIDs.
  void release(const std::shared_ptr<ObserveClient>& client);

  // The subscriber's first event: every evented variable of its service as it is now.
  void send_init_event(const std::string& service, ObserveClient& client);
  // One delivery cycle: applies the pending removals and additions, then hands each live
  // subscription the changes of its service.
  void send_states_to_clients(const Changes& changes);
  // Tells the event thread that changes are queued; it sleeps until then.
  void changed();

  // Starts the event thread and the delivery pool; false when they run already.
  bool start();
  // Ends the event thread and the pool; deliveries not yet made are dropped, the
  // subscriptions and the changes still queued stay for a later start.
  void stop();

 private:
  std::shared_ptr<ObserveClient> find_locked(const std::function<bool(const ObserveClient&)>& match) const;
  void retire_locked(const std::shared_ptr<ObserveClient>& client);
  void deliver(const std::shared_ptr<ObserveClient>& client, std::function<void()> job);
  void schedule(const std::shared_ptr<ObserveClient>& client, std::chrono::milliseconds delay);
  void drain_one(const std::shared_ptr<ObserveClient>& client);
  void drop_deliveries(ObserveClient& client);
  void event();

  const StateSource state_;

  std::mutex mutex_;  // the table and both queues
  std::vector<std::shared_ptr<ObserveClient>> event_subscribes;  // the table, in insertion order
  std::deque<std::string> removed_device_queue;
  std::deque<std::shared_ptr<ObserveClient>> append_device_queue;

  std::mutex lifecycle_mutex_;  // start and stop one at a time
  std::mutex wake_mutex_;       // running_, changes_pending_ and the event thread's sleep
  std::condition_variable wake_;
  bool running_ = false;
  bool changes_pending_ = false;
  std::thread event_thread_;
  utils::WorkerPool pool_;
};

}  // namespace protocol
