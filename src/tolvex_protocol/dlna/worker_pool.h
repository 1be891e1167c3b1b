#pragma once
// A fixed number of named worker threads taking jobs by due time; the threads exist only
// between start() and stop(), so an object that owns a pool but never starts costs no thread.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace protocol {

class WorkerPool {
 public:
  WorkerPool(std::size_t threads, std::string thread_name);
  ~WorkerPool();  // stop()
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Starts the threads; does nothing while started.
  void start();
  // Drops the waiting jobs and joins the threads after their current job; idempotent. Never
  // call it from a job.
  void stop();

  // Queues a job, due after `delay` (a delayed job waits without holding a thread); false,
  // and the job dropped, while the pool is stopped.
  bool post(std::function<void()> job, std::chrono::milliseconds delay = std::chrono::milliseconds(0));

 private:
  void run();

  const std::size_t size_;
  const std::string thread_name_;
  std::mutex lifecycle_mutex_;  // start and stop one at a time
  std::mutex mutex_;
  std::condition_variable wake_;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> jobs_;  // by due time
  bool running_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace protocol
