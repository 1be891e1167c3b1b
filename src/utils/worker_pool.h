#pragma once
// Named worker threads that exist only while there is work: a job posted when no thread is free
// starts one (up to a limit), and a thread that finds nothing to do for a while ends.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace utils {

class WorkerPool {
 public:
  // `linger`: how long a thread without work waits for more before it ends.
  WorkerPool(std::size_t max_threads, std::string thread_name,
             std::chrono::milliseconds linger = std::chrono::seconds(1));
  ~WorkerPool();  // stop()
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Takes jobs from now on; does nothing while started.
  void start();
  // Drops the waiting jobs and joins the threads after their current job; idempotent. Never
  // call it from a job.
  void stop();

  // Queues a job, due after `delay` (a delayed job holds no thread busy); false, and the job
  // dropped, while the pool is stopped.
  bool post(std::function<void()> job, std::chrono::milliseconds delay = std::chrono::milliseconds(0));

 private:
  using Clock = std::chrono::steady_clock;

  void run();
  void spawn_locked();
  // Joins the threads that have ended by themselves.
  std::vector<std::thread> take_ended_locked();

  const std::size_t max_threads_;
  const std::string thread_name_;
  const std::chrono::milliseconds linger_;

  std::mutex lifecycle_mutex_;  // start and stop one at a time
  std::mutex mutex_;
  std::condition_variable wake_;
  std::multimap<Clock::time_point, std::function<void()>> jobs_;  // by due time
  bool running_ = false;
  // Threads waiting for work: free_ of them not yet told of a job, handed_ woken for one.
  std::size_t free_ = 0;
  std::size_t handed_ = 0;
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> ended_;  // threads that ended by themselves, not yet joined
};

}  // namespace utils
