#pragma once
// Search answers waiting for their random delay: one bounded queue ordered by due time, served by
// one thread, so a burst of searches neither blocks the receive loop nor grows memory without end.

#include "ssdp/ssdp_message.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace ssdp {

struct PendingReply {
  std::chrono::steady_clock::time_point due;
  std::string text;
  Endpoint destination;
};

class ReplyQueue {
 public:
  using Send = std::function<void(const PendingReply&)>;

  explicit ReplyQueue(std::size_t capacity) : capacity_(capacity) {}

  // False, and the reply dropped, when the queue is full or closed.
  bool push(PendingReply reply);

  // Sends each reply once due, in due order, until close(); call on the serving thread.
  void serve(const Send& send);

  // Ends serve() and drops what still waits; open() makes the queue usable again.
  void close();
  void open();

  std::size_t size() const;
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
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Entry> entries_;  // a heap: the earliest reply at the front
  std::uint64_t next_order_ = 0;
  bool open_ = true;
};

}  // namespace ssdp
