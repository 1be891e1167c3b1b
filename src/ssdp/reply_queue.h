#pragma once
// Search answers waiting for their random delay: one bounded queue ordered by due time, which the
// receive thread serves between datagrams (its wait for the next datagram ends when the earliest
// answer is due), so a burst of searches neither blocks the receive loop nor grows memory
// without end.

#include "ssdp/ssdp_message.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ssdp {

struct PendingReply {
  std::chrono::steady_clock::time_point due;
  std::string text;
  Endpoint destination;
};

// Used from one thread only.
class ReplyQueue {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ReplyQueue(std::size_t capacity) : capacity_(capacity) {}

  // False, and the reply dropped, when the queue is full.
  bool push(PendingReply reply);

  // When the earliest reply is due; none while the queue is empty.
  std::optional<Clock::time_point> next_due() const;
  // The replies due at `now`, taken out in due order (arrival order within one due time).
  std::vector<PendingReply> take_due(Clock::time_point now);

  void clear();
  std::size_t size() const { return entries_.size(); }
  std::size_t capacity() const { return capacity_; }

 private:
  struct Entry {
    PendingReply reply;
    std::uint64_t order;  // keeps replies of one due time in arrival order
  };
  struct Later {
    bool operator()(const Entry& a, const Entry& b) const {
      return a.reply.due != b.reply.due ? a.reply.due > b.reply.due : a.order > b.order;
    }
  };

  const std::size_t capacity_;
  std::vector<Entry> entries_;  // a heap: the earliest reply at the front
  std::uint64_t next_order_ = 0;
};

}  // namespace ssdp
