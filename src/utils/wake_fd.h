#pragma once
// A descriptor that a thread waits on beside its sockets (poll) and that any thread writes to
// wake it at once, so a loop sleeps until there is work or a stop instead of waking to look.

namespace utils {

class WakeFd {
 public:
  WakeFd();  // throws std::system_error when the system has none to give
  ~WakeFd();
  WakeFd(const WakeFd&) = delete;
  WakeFd& operator=(const WakeFd&) = delete;

  int fd() const { return fd_; }
  // Makes fd() readable until clear(); never blocks.
  void wake();
  void clear();

 private:
  int fd_;
};

}  // namespace utils
