/*
 * Runs posted jobs on a fixed set of named threads, earliest due time first. Jobs sit in a map
 * ordered by due time under one mutex, and a condition variable wakes the workers. A second mutex
 * serialises start and stop.
 */
#include "tolvex_protocol/dlna/worker_pool.h"

#include "log/log.h"
#include "log/thread_name.h"

namespace protocol {

WorkerPool::WorkerPool(std::size_t threads, std::string thread_name)
    : size_(threads), thread_name_(std::move(thread_name)) {}

WorkerPool::~WorkerPool() { stop(); }

void WorkerPool::start() {
  std::lock_guard lifecycle(lifecycle_mutex_);
  {
    std::lock_guard lock(mutex_);
    if (running_) return;
    running_ = true;
  }
  for (std::size_t i = 0; i < size_; ++i) threads_.emplace_back([this] { run(); });
}

void WorkerPool::stop() {
  std::lock_guard lifecycle(lifecycle_mutex_);
  {
    std::lock_guard lock(mutex_);
    running_ = false;
    // Clearing under the lock means no worker takes another job once the flag falls; a job already
    // running still finishes before join returns.
    jobs_.clear();
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
  threads_.clear();
}

bool WorkerPool::post(std::function<void()> job, std::chrono::milliseconds delay) {
  {
    std::lock_guard lock(mutex_);
    if (!running_) return false;
    jobs_.emplace(std::chrono::steady_clock::now() + delay, std::move(job));
  }
  wake_.notify_one();
  return true;
}

void WorkerPool::run() {
  logging::set_thread_name(thread_name_);
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      for (;;) {
        if (!running_) return;
        if (jobs_.empty()) {
          // Any wake, including a post of a job due sooner than the current head, sends the loop
          // round to check the head again.
          wake_.wait(lock);
        } else if (jobs_.begin()->first > std::chrono::steady_clock::now()) {
          wake_.wait_until(lock, jobs_.begin()->first);
        } else {
          break;
        }
      }
      job = std::move(jobs_.begin()->second);
      jobs_.erase(jobs_.begin());
    }
    try {
      job();
    } catch (const std::exception& e) {
      logging::get("Protocol")->error("{}: {}", thread_name_, e.what());
    }
  }
}

}  // namespace protocol
