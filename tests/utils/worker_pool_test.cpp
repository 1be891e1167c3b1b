// The on-demand worker pool: threads that come with work up to the limit and leave when idle,
// delayed jobs, and a stop that drops what waits.
#include "utils/worker_pool.h"

#include "support/eventually.h"
#include "support/thread_names.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace utils {
namespace {

using namespace std::chrono_literals;
using test_support::threads_named;

const std::string NAME = "POOL_UNDER_TEST";

// Jobs that wait here until the test opens it, counting how many wait at once.
class Gate {
 public:
  void pass() {
    std::unique_lock lock(mutex_);
    ++inside_;
    most_ = std::max(most_, inside_);
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    --inside_;
    ++passed_;
    changed_.notify_all();
  }
  bool wait_until(const std::function<bool(int inside, int passed)>& done) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 5s, [&] { return done(inside_, passed_); });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  int most() {
    std::lock_guard lock(mutex_);
    return most_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int inside_ = 0;
  int most_ = 0;
  int passed_ = 0;
  bool open_ = false;
};

TEST(WorkerPool, ThreadsComeWithWorkUpToTheLimitAndLeaveWhenIdle) {
  WorkerPool pool(2, NAME, 50ms);
  Gate gate;
  EXPECT_FALSE(pool.post([&] { gate.pass(); })) << "not started yet";
  pool.start();
  EXPECT_EQ(threads_named(NAME), 0);

  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.post([&] { gate.pass(); }));
  ASSERT_TRUE(gate.wait_until([](int inside, int) { return inside == 2; }));
  EXPECT_TRUE(test_support::eventually([] { return threads_named(NAME) == 2; }, 5s));
  gate.open();
  ASSERT_TRUE(gate.wait_until([](int, int passed) { return passed == 3; }));
  EXPECT_EQ(gate.most(), 2) << "the third job waits for a free thread";

  EXPECT_TRUE(test_support::eventually([] { return threads_named(NAME) == 0; }, 5s));
  // Work after an idle spell starts a thread again.
  std::atomic<bool> ran = false;
  ASSERT_TRUE(pool.post([&] { ran = true; }));
  EXPECT_TRUE(test_support::eventually([&] { return ran.load(); }, 5s));
  pool.stop();
  EXPECT_EQ(threads_named(NAME), 0);
}

TEST(WorkerPool, DelayedJobsWaitWithoutHoldingTheOnlyThread) {
  WorkerPool pool(1, NAME);
  pool.start();
  std::mutex mutex;
  std::vector<std::string> order;
  const auto record = [&](std::string what) {
    return [&, what] {
      std::lock_guard lock(mutex);
      order.push_back(what);
    };
  };
  const auto posted = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point delayed_ran;
  ASSERT_TRUE(pool.post(
      [&] {
        delayed_ran = std::chrono::steady_clock::now();
        record("delayed")();
      },
      200ms));
  ASSERT_TRUE(pool.post(record("now")));
  ASSERT_TRUE(test_support::eventually(
      [&] {
        std::lock_guard lock(mutex);
        return order.size() == 2;
      },
      5s));
  EXPECT_THAT(order, ::testing::ElementsAre("now", "delayed"));
  EXPECT_GE(delayed_ran - posted, 200ms) << "a delayed job never runs early";
}

// Two jobs due together while one thread waits for the first: a job that blocks (a subscriber
// that never answers) must not hold up the other while the limit allows another thread.
TEST(WorkerPool, JobsDueTogetherDoNotWaitForEachOther) {
  WorkerPool pool(2, NAME);
  pool.start();
  Gate gate;
  std::atomic<bool> other_ran = false;
  ASSERT_TRUE(pool.post([&] { gate.pass(); }, 200ms));
  // By now the first thread waits for its job, and the second post counts on it.
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(pool.post([&] { other_ran = true; }, 150ms));
  EXPECT_TRUE(test_support::eventually([&] { return other_ran.load(); }, 5s));
  gate.open();
  ASSERT_TRUE(gate.wait_until([](int, int passed) { return passed == 1; }));
}

TEST(WorkerPool, StopDropsWaitingJobsAndAStartTakesJobsAgain) {
  WorkerPool pool(2, NAME);
  pool.start();
  std::atomic<bool> far_ran = false;
  ASSERT_TRUE(pool.post([&] { far_ran = true; }, 1h));
  pool.stop();  // hangs for the hour if the waiting job kept a thread
  EXPECT_FALSE(far_ran.load());
  EXPECT_EQ(threads_named(NAME), 0);
  EXPECT_FALSE(pool.post([] {}));

  pool.start();
  std::atomic<bool> ran = false;
  ASSERT_TRUE(pool.post([&] { ran = true; }));
  EXPECT_TRUE(test_support::eventually([&] { return ran.load(); }, 5s));
}

}  // namespace
}  // namespace utils
