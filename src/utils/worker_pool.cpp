#include "utils/worker_pool.h"

#include "log/log.h"
#include "log/thread_name.h"

#include <algorithm>

namespace utils {

WorkerPool::WorkerPool(std::size_t max_threads, std::string thread_name, std::chrono::milliseconds linger)
    : max_threads_(std::max<std::size_t>(max_threads, 1)), thread_name_(std::move(thread_name)), linger_(linger) {}

WorkerPool::~WorkerPool() { stop(); }

void WorkerPool::start() {
  std::lock_guard lifecycle(lifecycle_mutex_);
  std::lock_guard lock(mutex_);
  running_ = true;
}

void WorkerPool::stop() {
  std::lock_guard lifecycle(lifecycle_mutex_);
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    running_ = false;
    jobs_.clear();
    threads.swap(threads_);
    ended_.clear();
  }
  wake_.notify_all();
  for (auto& t : threads) t.join();
}

bool WorkerPool::post(std::function<void()> job, std::chrono::milliseconds delay) {
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(mutex_);
    if (!running_) return false;
    jobs_.emplace(Clock::now() + delay, std::move(job));
    if (free_ > 0) {
      --free_;
      ++handed_;
      wake_.notify_one();
    } else if (threads_.size() - ended_.size() < max_threads_) {
      ended = take_ended_locked();
      spawn_locked();
    }
    // Otherwise every thread is busy, and the first to finish takes the job.
  }
  for (auto& t : ended) t.join();
  return true;
}

void WorkerPool::spawn_locked() {
  threads_.emplace_back([this] { run(); });
}

std::vector<std::thread> WorkerPool::take_ended_locked() {
  std::vector<std::thread> ended;
  for (const auto id : ended_) {
    auto it = std::find_if(threads_.begin(), threads_.end(), [id](const std::thread& t) { return t.get_id() == id; });
    if (it == threads_.end()) continue;
    ended.push_back(std::move(*it));
    threads_.erase(it);
  }
  ended_.clear();
  return ended;
}

void WorkerPool::run() {
  logging::set_thread_name(thread_name_);
  std::unique_lock lock(mutex_);
  while (running_) {
    if (!jobs_.empty() && jobs_.begin()->first <= Clock::now()) {
      auto job = std::move(jobs_.begin()->second);
      jobs_.erase(jobs_.begin());
      // A post may have counted on this thread for a job it leaves behind (two delayed jobs,
      // one waiting thread): with no thread free, another one takes what is left.
      if (!jobs_.empty() && free_ == 0 && threads_.size() - ended_.size() < max_threads_) spawn_locked();
      lock.unlock();
      try {
        job();
      } catch (const std::exception& e) {
        logging::get("Utils")->error("{}: {}", thread_name_, e.what());
      }
      job = nullptr;  // whatever it holds goes before the lock is taken again
      lock.lock();
      continue;
    }
    ++free_;
    const bool idle = jobs_.empty();
    if (idle) {
      wake_.wait_for(lock, linger_);
    } else {
      // A copy: wait_until reads the time again after waking, when a post or another thread may
      // have replaced the job it came from.
      const Clock::time_point due = jobs_.begin()->first;
      wake_.wait_until(lock, due);
    }
    if (handed_ > 0) {
      --handed_;
    } else {
      --free_;
    }
    if (idle && jobs_.empty() && running_) {
      // Nothing came while it lingered: the thread ends, and the next post or stop joins it.
      ended_.push_back(std::this_thread::get_id());
      return;
    }
  }
}

}  // namespace utils
