// The delayed-answer queue: due order, its bound, and closing with answers still waiting.
#include "ssdp/reply_queue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ssdp {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Serves the queue on a thread of its own and records what it sends.
class Served {
 public:
  explicit Served(ReplyQueue& queue)
      : queue_(queue), thread_([this] { queue_.serve([this](const PendingReply& r) { record(r); }); }) {}
  ~Served() {
    queue_.close();
    thread_.join();
  }
  std::vector<std::string> sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  bool wait_for(std::size_t count, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      if (sent().size() >= count) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

 private:
  void record(const PendingReply& reply) {
    std::lock_guard lock(mutex_);
    sent_.push_back(reply.text);
  }
  ReplyQueue& queue_;
  std::mutex mutex_;
  std::vector<std::string> sent_;
  std::thread thread_;
};

PendingReply reply(std::string text, Clock::duration from_now) {
  return {Clock::now() + from_now, std::move(text), {"10.0.0.2", 1900}};
}

TEST(ReplyQueue, SendsInDueOrderAndArrivalOrderWithinOneDueTime) {
  ReplyQueue queue(16);
  const auto due = Clock::now() + 150ms;
  ASSERT_TRUE(queue.push(reply("late", 300ms)));
  ASSERT_TRUE(queue.push({due, "first of two", {}}));
  ASSERT_TRUE(queue.push({due, "second of two", {}}));
  ASSERT_TRUE(queue.push(reply("now", 0ms)));
  Served served(queue);
  ASSERT_TRUE(served.wait_for(4, 5s));
  EXPECT_THAT(served.sent(), ::testing::ElementsAre("now", "first of two", "second of two", "late"));
}

TEST(ReplyQueue, RefusesWhatDoesNotFitAndTakesMoreOnceAnswersLeave) {
  ReplyQueue queue(3);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(queue.push(reply("r" + std::to_string(i), 50ms)));
  EXPECT_FALSE(queue.push(reply("overflow", 0ms)));
  EXPECT_EQ(queue.size(), 3u);
  Served served(queue);
  ASSERT_TRUE(served.wait_for(3, 5s));
  EXPECT_TRUE(queue.push(reply("after", 0ms)));
  ASSERT_TRUE(served.wait_for(4, 5s));
  EXPECT_THAT(served.sent(), ::testing::ElementsAre("r0", "r1", "r2", "after"));
}

TEST(ReplyQueue, CloseDropsWaitingAnswersAndEndsServingAtOnce) {
  ReplyQueue queue(8);
  ASSERT_TRUE(queue.push(reply("far", 1h)));
  std::vector<std::string> sent;
  std::thread serving([&] { queue.serve([&](const PendingReply& r) { sent.push_back(r.text); }); });
  std::this_thread::sleep_for(20ms);
  queue.close();
  serving.join();  // hangs for the hour if close did not wake it
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(queue.size(), 0u);
  EXPECT_FALSE(queue.push(reply("after close", 0ms)));
  queue.open();
  EXPECT_TRUE(queue.push(reply("reopened", 0ms)));
}

}  // namespace
}  // namespace ssdp
