/*
 * Starts each job on its own named thread and tracks it with a shared flag that the thread sets
 * after the job returns. Finished workers are moved out under the mutex and joined only after it
 * is released, so no join happens while the lock is held.
 */
#include "utils/worker_threads.h"

#include "log/thread_name.h"

namespace utils {

void WorkerThreads::run(std::string name, std::function<void()> work) {
  std::list<Worker> finished;
  {
    std::lock_guard lock(mutex_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      auto next = std::next(it);
      if (it->done->load()) finished.splice(finished.end(), workers_, it);
      it = next;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back({std::thread([name = std::move(name), work = std::move(work), done] {
                          logging::set_thread_name(name);
                          work();
                          done->store(true);
                        }),
                        done});
  }
  for (auto& w : finished) w.thread.join();
}

void WorkerThreads::join_all() {
  while (true) {
    std::list<Worker> all;
    {
      std::lock_guard lock(mutex_);
      // Taking the whole list lets jobs started meanwhile land in a fresh list that the next round
      // joins.
      all.swap(workers_);
    }
    if (all.empty()) return;
    for (auto& w : all) w.thread.join();
  }
}

}  // namespace utils
