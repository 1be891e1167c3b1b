// The delayed-answer queue: due order, its bound, and what clearing leaves.
#include "ssdp/reply_queue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace ssdp {
namespace {

using namespace std::chrono_literals;
using Clock = ReplyQueue::Clock;

// Keeps just each handed-out reply's text, so the tests can check order with ElementsAre.
std::vector<std::string> texts(const std::vector<PendingReply>& replies) {
  std::vector<std::string> out;
  for (const auto& r : replies) out.push_back(r.text);
  return out;
}

// Pushed out of due order, and two entries share one due time; those two must come out in push
// order, so the queue has to keep arrival order among equal due times.
TEST(ReplyQueue, HandsOutWhatIsDueInDueOrderAndArrivalOrderWithinOneDueTime) {
  ReplyQueue queue(16);
  const auto t0 = Clock::now();
  ASSERT_TRUE(queue.push({t0 + 300ms, "late", {}}));
  ASSERT_TRUE(queue.push({t0 + 150ms, "first of two", {}}));
  ASSERT_TRUE(queue.push({t0 + 150ms, "second of two", {}}));
  ASSERT_TRUE(queue.push({t0, "now", {}}));

  EXPECT_EQ(queue.next_due(), t0);
  // One millisecond before the earliest due time nothing is handed out, and all four entries stay
  // queued.
  EXPECT_THAT(texts(queue.take_due(t0 - 1ms)), ::testing::IsEmpty());
  EXPECT_THAT(texts(queue.take_due(t0)), ::testing::ElementsAre("now"));
  EXPECT_EQ(queue.next_due(), t0 + 150ms);
  EXPECT_THAT(texts(queue.take_due(t0 + 200ms)), ::testing::ElementsAre("first of two", "second of two"));
  EXPECT_THAT(texts(queue.take_due(t0 + 1h)), ::testing::ElementsAre("late"));
  EXPECT_EQ(queue.next_due(), std::nullopt);
}

// With a bound of three, the fourth push returns false and the size stays at three; taking one due
// reply frees a slot for the next push.
TEST(ReplyQueue, RefusesWhatDoesNotFitAndTakesMoreOnceAnswersLeave) {
  ReplyQueue queue(3);
  const auto t0 = Clock::now();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(queue.push({t0 + std::chrono::milliseconds(i), "r" + std::to_string(i), {}}));
  EXPECT_FALSE(queue.push({t0, "overflow", {}}));
  EXPECT_EQ(queue.size(), 3u);
  EXPECT_THAT(texts(queue.take_due(t0)), ::testing::ElementsAre("r0"));
  EXPECT_TRUE(queue.push({t0, "after", {}}));
  // "after" is due at t0, before r1 and r2 at t0+1ms and t0+2ms, so it comes out first even though
  // it was pushed last.
  EXPECT_THAT(texts(queue.take_due(t0 + 1s)), ::testing::ElementsAre("after", "r1", "r2"));
}

// clear drops entries however far off they are due, and later pushes are accepted and handed out
// as usual.
TEST(ReplyQueue, ClearDropsWaitingAnswersAndLeavesTheQueueUsable) {
  ReplyQueue queue(8);
  ASSERT_TRUE(queue.push({Clock::now() + 1h, "far", {}}));
  queue.clear();
  EXPECT_EQ(queue.size(), 0u);
  EXPECT_EQ(queue.next_due(), std::nullopt);
  EXPECT_TRUE(queue.push({Clock::now(), "again", {}}));
  EXPECT_THAT(texts(queue.take_due(Clock::now())), ::testing::ElementsAre("again"));
}

}  // namespace
}  // namespace ssdp
