#pragma once
// Short-lived named threads, one per job, owned and joined here: the finished ones when the next
// job starts, the rest in join_all() or when the owner goes, so starting a job never waits.

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace utils {

class WorkerThreads {
 public:
  WorkerThreads() = default;
  ~WorkerThreads() { join_all(); }
  WorkerThreads(const WorkerThreads&) = delete;
  WorkerThreads& operator=(const WorkerThreads&) = delete;

  void run(std::string name, std::function<void()> work);
  // Returns once every job started so far, and any they started meanwhile, has ended.
  void join_all();

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mutex_;
  std::list<Worker> workers_;
};

}  // namespace utils
