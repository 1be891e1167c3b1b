#include "ssdp/reply_queue.h"

#include <algorithm>

namespace ssdp {

bool ReplyQueue::push(PendingReply reply) {
  {
    std::lock_guard lock(mutex_);
    if (!open_ || entries_.size() >= capacity_) return false;
    entries_.push_back({std::move(reply), next_order_++});
    std::push_heap(entries_.begin(), entries_.end(), Later{});
  }
  changed_.notify_one();
  return true;
}

void ReplyQueue::serve(const Send& send) {
  std::unique_lock lock(mutex_);
  while (open_) {
    if (entries_.empty()) {
      changed_.wait(lock);
      continue;
    }
    const auto due = entries_.front().reply.due;
    if (std::chrono::steady_clock::now() < due) {
      changed_.wait_until(lock, due);
      continue;
    }
    std::pop_heap(entries_.begin(), entries_.end(), Later{});
    PendingReply reply = std::move(entries_.back().reply);
    entries_.pop_back();
    lock.unlock();
    send(reply);
    lock.lock();
  }
}

void ReplyQueue::close() {
  {
    std::lock_guard lock(mutex_);
    open_ = false;
    entries_.clear();
  }
  changed_.notify_all();
}

void ReplyQueue::open() {
  std::lock_guard lock(mutex_);
  open_ = true;
}

std::size_t ReplyQueue::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace ssdp
