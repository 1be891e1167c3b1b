#pragma once
// The player child process: started with an argument vector and an environment, standard
// output to the null device, standard input at end of file, standard error drained and thrown
// away; it never outlives the thread that launched it; terminated and collected safely from
// two threads (the pid is never signalled after it has been collected).

#include "utils/environment.h"

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace mpv {

class PlayerProcess {
 public:
  // Starts argv[0], looked up on the search path; throws std::system_error when it cannot.
  // The kernel sends the player SIGTERM when the calling thread ends, so call it on the thread
  // that waits for the player; if the whole program dies (SIGKILL, a crash) the player goes too.
  static std::shared_ptr<PlayerProcess> launch(const std::vector<std::string>& argv, const Environment& env);

  ~PlayerProcess();
  PlayerProcess(const PlayerProcess&) = delete;
  PlayerProcess& operator=(const PlayerProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Drains standard error and returns once the process has ended (collected here or by
  // try_reap). Called by one thread only.
  void wait();
  // SIGTERM, unless the process has been collected already.
  void terminate();
  // Collects the process if it has ended, without blocking; false when it still runs.
  bool try_reap();

 private:
  PlayerProcess(pid_t pid, int stderr_fd, int pid_fd) : pid_(pid), stderr_fd_(stderr_fd), pid_fd_(pid_fd) {}
  bool exited_uncollected(bool block);

  const pid_t pid_;
  int stderr_fd_;
  // Readable once the process has ended, so wait() sleeps until then; -1 on a system without
  // process descriptors, where wait() looks every half second.
  const int pid_fd_;
  std::mutex mutex_;
  bool reaped_ = false;
};

}  // namespace mpv
