#include "tolvex_protocol/dlna/subscriptions.h"

#include "log/log.h"
#include "log/thread_name.h"
#include "tolvex_protocol/dlna/description.h"

#include <algorithm>
#include <map>

namespace protocol {
namespace {

constexpr std::size_t NOTIFY_THREADS = 4;

std::shared_ptr<spdlog::logger> logger() { return logging::get("Protocol"); }

}  // namespace

Subscriptions::Subscriptions(StateSource state) : state_(std::move(state)), pool_(NOTIFY_THREADS, "DLNA_NOTIFY") {}

Subscriptions::~Subscriptions() { stop(); }

// ---- membership ----

Subscriptions::Subscription Subscriptions::add(const std::string& service, const std::string& url, long long timeout) {
  logger()->error("SUBSCRIBE: {}", url);
  std::shared_ptr<ObserveClient> found;
  std::shared_ptr<ObserveClient> added;
  {
    std::lock_guard lock(mutex_);
    found = find_locked([&](const ObserveClient& c) { return c.url == url && c.service == service; });
    if (found) {
      found->update(timeout);
    } else {
      if (event_subscribes.size() + append_device_queue.size() >= MAX_SUBSCRIPTIONS) {
        throw SubscriptionLimit("subscription limit of " + std::to_string(MAX_SUBSCRIPTIONS) + " reached");
      }
      added = std::make_shared<ObserveClient>(service, url, timeout);
      append_device_queue.push_back(added);
    }
  }
  if (found) {
    logger()->error("SUBSCRIBE UPDATE");
    return {found->sid, "Second-" + std::to_string(found->timeout.load()), nullptr};
  }
  logger()->error("SUBSCRIBE ADD");
  return {added->sid, "Second-" + std::to_string(timeout), added};
}

// Pending subscriptions count as much as active ones: a control point may renew or cancel a
// subscription before the next delivery cycle has taken it into the table.
std::shared_ptr<ObserveClient> Subscriptions::find_locked(const std::function<bool(const ObserveClient&)>& match) const {
  for (const auto& client : event_subscribes) {
    if (!client->removed() && match(*client)) return client;
  }
  for (const auto& client : append_device_queue) {
    if (!client->removed() && match(*client)) return client;
  }
  return nullptr;
}

int Subscriptions::renew(const std::string& sid, long long timeout) {
  std::lock_guard lock(mutex_);
  auto client = find_locked([&](const ObserveClient& c) { return c.sid == sid; });
  if (!client) return 412;
  client->update(timeout);
  return 200;
}

int Subscriptions::remove(const std::string& sid) {
  std::lock_guard lock(mutex_);
  auto client = find_locked([&](const ObserveClient& c) { return c.sid == sid; });
  if (!client) return 412;
  retire_locked(client);
  return 200;
}

// Marks the subscription removed at once, so that nothing more is sent to it and a renewal or
// a second cancellation fails; a pending one never enters the table, an active one leaves it
// at the next delivery cycle.
void Subscriptions::retire_locked(const std::shared_ptr<ObserveClient>& client) {
  client->remove();
  drop_deliveries(*client);
  auto pending = std::find(append_device_queue.begin(), append_device_queue.end(), client);
  if (pending != append_device_queue.end()) {
    append_device_queue.erase(pending);
  } else {
    removed_device_queue.push_back(client->sid);
  }
}

// ---- deliveries ----

void Subscriptions::release(const std::shared_ptr<ObserveClient>& client) {
  {
    std::lock_guard lock(client->outbox_lock_);
    if (client->released_ || client->removed()) return;
    client->released_ = true;
    client->outbox_.push_front([this, client] { send_init_event(client->service, *client); });
    client->draining_ = true;
  }
  schedule(client, FIRST_EVENT_DELAY);
}

void Subscriptions::send_init_event(const std::string& service, ObserveClient& client) {
  auto observed = SERVICE_STATE_OBSERVED.find(service);
  if (observed == SERVICE_STATE_OBSERVED.end()) return;
  try {
    Changes values;
    for (const auto& name : observed->second) values.emplace_back(name, state_.value_of(name));
    client.send_event_callback(build_property_set(service, values));
  } catch (const std::exception& e) {
    logger()->error("first event to {} failed: {}", client.url, e.what());
  }
}

void Subscriptions::deliver(const std::shared_ptr<ObserveClient>& client, std::function<void()> job) {
  {
    std::lock_guard lock(client->outbox_lock_);
    // Until its first event has been queued a subscription is left out; that event reads
    // the values current when it is sent.
    if (!client->released_ || client->removed()) return;
    if (client->outbox_.size() < OUTBOX_LIMIT) {
      client->outbox_.push_back(std::move(job));
      if (client->draining_) return;
      client->draining_ = true;
      job = nullptr;
    }
  }
  if (job) {
    logger()->error("send event error: {} has {} deliveries waiting", client->url, OUTBOX_LIMIT);
    if (++client->error > 10) remove(client->sid);
    return;
  }
  schedule(client, std::chrono::milliseconds(0));
}

// A subscriber's deliveries go out one pool job at a time; a pool that is stopped takes no job,
// and the deliveries waiting are dropped with it.
void Subscriptions::schedule(const std::shared_ptr<ObserveClient>& client, std::chrono::milliseconds delay) {
  if (!pool_.post([this, client] { drain_one(client); }, delay)) drop_deliveries(*client);
}

void Subscriptions::drop_deliveries(ObserveClient& client) {
  std::lock_guard lock(client.outbox_lock_);
  client.outbox_.clear();
  client.draining_ = false;
}

// One delivery per pool job, so a subscriber that hangs holds one worker and the others go
// round the rest.
void Subscriptions::drain_one(const std::shared_ptr<ObserveClient>& client) {
  std::function<void()> job;
  {
    std::lock_guard lock(client->outbox_lock_);
    if (client->outbox_.empty() || client->removed()) {
      client->outbox_.clear();
      client->draining_ = false;
      return;
    }
    job = std::move(client->outbox_.front());
    client->outbox_.pop_front();
  }
  job();
  {
    std::lock_guard lock(client->outbox_lock_);
    if (client->outbox_.empty()) {
      client->draining_ = false;
      return;
    }
  }
  schedule(client, std::chrono::milliseconds(0));
}

void Subscriptions::send_states_to_clients(const Changes& changes) {
  if (changes.empty()) return;
  std::vector<std::string> removed;
  std::vector<std::shared_ptr<ObserveClient>> clients;
  {
    std::lock_guard lock(mutex_);
    for (const auto& sid : removed_device_queue) {
      auto it = std::find_if(event_subscribes.begin(), event_subscribes.end(),
                             [&](const auto& c) { return c->sid == sid; });
      if (it == event_subscribes.end()) continue;
      event_subscribes.erase(it);
      removed.push_back(sid);
    }
    removed_device_queue.clear();
    for (auto& client : append_device_queue) event_subscribes.push_back(std::move(client));
    append_device_queue.clear();
    for (const auto& client : event_subscribes) {
      if (client->removed()) continue;
      if (client->is_timeout()) {
        retire_locked(client);
      } else {
        clients.push_back(client);
      }
    }
  }
  for (const auto& sid : removed) logger()->info("Remove client: {}", sid);

  std::vector<std::string> services;
  for (const auto& change : changes) services.push_back(state_.service_of(change.first));
  // Every subscriber of a service gets the same property set; it is built once per cycle.
  std::map<std::string, std::shared_ptr<const std::string>> bodies;
  for (const auto& client : clients) {
    auto [body, fresh] = bodies.try_emplace(client->service);
    if (fresh) {
      Changes selected;
      for (size_t i = 0; i < changes.size(); ++i) {
        if (services[i] == client->service) selected.push_back(changes[i]);
      }
      if (!selected.empty()) {
        body->second = std::make_shared<const std::string>(build_property_set(client->service, selected));
      }
    }
    if (!body->second) continue;
    deliver(client, [this, client, body = body->second] {
      try {
        client->send_event_callback(*body);
      } catch (const std::exception& e) {
        logger()->error("send event error: {}", e.what());
        if (++client->error > 10) {
          logger()->debug("Remove client after {} failed deliveries: {}", client->error.load(), client->sid);
          remove(client->sid);
        }
      }
    });
  }
}

// ---- lifecycle ----

bool Subscriptions::start() {
  std::lock_guard lifecycle(lifecycle_mutex_);
  {
    std::lock_guard wake(wake_mutex_);
    if (running_) return false;
    running_ = true;
    // Whatever was queued while stopped goes out in the first cycle.
    changes_pending_ = true;
  }
  pool_.start();
  event_thread_ = std::thread([this] { event(); });
  return true;
}

void Subscriptions::stop() {
  std::lock_guard lifecycle(lifecycle_mutex_);
  {
    std::lock_guard wake(wake_mutex_);
    running_ = false;
  }
  wake_.notify_all();
  // The thread sees the flag at once; a cycle never waits for a delivery, so this is short.
  if (event_thread_.joinable()) event_thread_.join();
  pool_.stop();
  // Whatever the stopped pool held is gone; a later start delivers afresh.
  std::vector<std::shared_ptr<ObserveClient>> all;
  {
    std::lock_guard lock(mutex_);
    all.assign(event_subscribes.begin(), event_subscribes.end());
    all.insert(all.end(), append_device_queue.begin(), append_device_queue.end());
  }
  for (const auto& client : all) drop_deliveries(*client);
}

void Subscriptions::changed() {
  {
    std::lock_guard lock(wake_mutex_);
    if (changes_pending_) return;
    changes_pending_ = true;
  }
  wake_.notify_all();
}

// Sleeps while nothing changes; once something does, runs a cycle after the gathering time but
// not sooner than one cycle after the last, so changes arriving steadily go out once a second.
void Subscriptions::event() {
  logging::set_thread_name("DLNA_EVENT");
  using Clock = std::chrono::steady_clock;
  auto last_cycle = Clock::now() - CYCLE;
  std::unique_lock lock(wake_mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return !running_ || changes_pending_; });
    if (!running_) return;
    const auto due = std::max(Clock::now() + GATHER, last_cycle + CYCLE);
    if (wake_.wait_until(lock, due, [this] { return !running_; })) return;
    changes_pending_ = false;
    lock.unlock();
    last_cycle = Clock::now();
    try {
      send_states_to_clients(state_.take_changes());
    } catch (const std::exception& e) {
      logger()->error("event cycle failed: {}", e.what());
    }
    lock.lock();
  }
}

}  // namespace protocol
