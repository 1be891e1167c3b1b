/*
 * Replies sit in a vector kept as a heap by std::push_heap and std::pop_heap, and Later reverses
 * the comparison so the earliest due time, then the lowest arrival number, stays at the front.
 */
#include "ssdp/reply_queue.h"

#include <algorithm>

namespace ssdp {

bool ReplyQueue::push(PendingReply reply) {
  if (entries_.size() >= capacity_) return false;
  entries_.push_back({std::move(reply), next_order_++});
  std::push_heap(entries_.begin(), entries_.end(), Later{});
  return true;
}

std::optional<ReplyQueue::Clock::time_point> ReplyQueue::next_due() const {
  if (entries_.empty()) return std::nullopt;
  return entries_.front().reply.due;
}

std::vector<PendingReply> ReplyQueue::take_due(Clock::time_point now) {
  std::vector<PendingReply> due;
  // This stops at the first reply not yet due, because the front is always the earliest.
  while (!entries_.empty() && entries_.front().reply.due <= now) {
    std::pop_heap(entries_.begin(), entries_.end(), Later{});
    due.push_back(std::move(entries_.back().reply));
    entries_.pop_back();
  }
  return due;
}

void ReplyQueue::clear() { entries_.clear(); }

}  // namespace ssdp
