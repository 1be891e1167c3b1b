#include "tolvex_renderer/mpv/player_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <utility>

namespace mpv {
namespace {

std::system_error os_error(int error, const std::string& what) {
  return std::system_error(error, std::generic_category(), what);
}

struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw os_error(errno, "pipe");
    read = fds[0];
    write = fds[1];
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  void close_read() {
    if (read >= 0) ::close(read);
    read = -1;
  }
  void close_write() {
    if (write >= 0) ::close(write);
    write = -1;
  }
};

// A descriptor that is not one of the three standard ones, so that moving the child's standard
// streams into place cannot overwrite another of them (this program may run with one closed).
// Takes fd over: on failure it is closed.
int above_standard(int fd) {
  if (fd > STDERR_FILENO) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  const int error = errno;
  ::close(fd);
  if (moved < 0) throw os_error(error, "fcntl");
  return moved;
}

// The file that execvp would run for name: name itself when it holds a slash, else the first
// executable regular file of that name on the search path. Empty when there is none.
std::string find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/bin:/usr/bin";
  while (true) {
    const auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) return {};
    dirs.remove_prefix(colon + 1);
  }
}

// Everything the child needs, prepared before the fork: between fork and exec only
// async-signal-safe calls are allowed in a program with threads.
struct ChildPlan {
  pid_t parent;
  const char* program;
  char* const* argv;
  char* const* envp;
  int stdin_fd;
  int stdout_fd;
  int stderr_fd;
  int report_fd;  // close-on-exec: the errno of a failed exec, nothing on success
};

void put_in_place(int from, int to) {
  if (from == to) {
    ::fcntl(to, F_SETFD, 0);
  } else {
    ::dup2(from, to);
  }
}

[[noreturn]] void run_child(const ChildPlan& plan) {
  // The player ends with the thread that forked it, which waits for it as long as it runs, and
  // so with this program however it ends (SIGKILL and crashes included). A parent that died
  // before the request took effect would never send the signal.
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != plan.parent) ::_exit(127);
  put_in_place(plan.stdin_fd, STDIN_FILENO);
  put_in_place(plan.stdout_fd, STDOUT_FILENO);
  put_in_place(plan.stderr_fd, STDERR_FILENO);
  // Signals this program ignores or blocks must not reach the player that way (an ignored
  // disposition survives exec).
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  sigemptyset(&standard.sa_mask);
  for (int s : {SIGTERM, SIGINT, SIGPIPE, SIGHUP}) ::sigaction(s, &standard, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan.program, plan.argv, plan.envp);
  const int error = errno;
  [[maybe_unused]] const ssize_t ignored = ::write(plan.report_fd, &error, sizeof error);
  ::_exit(127);
}

// The errno the child reported before it could exec, or 0 when the exec happened.
int exec_error(int report_fd) {
  int error = 0;
  ssize_t n;
  do {
    n = ::read(report_fd, &error, sizeof error);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof error) ? error : 0;
}

void collect(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::shared_ptr<PlayerProcess> PlayerProcess::launch(const std::vector<std::string>& argv, const Environment& env) {
  if (argv.empty()) throw std::invalid_argument("empty command line");
  const std::string program = find_program(argv[0]);
  if (program.empty()) throw os_error(ENOENT, "cannot start " + argv[0]);
  Pipe in;
  Pipe err;
  Pipe report;
  in.read = above_standard(std::exchange(in.read, -1));
  err.write = above_standard(std::exchange(err.write, -1));

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_entries;
  for (const auto& [name, value] : env) env_entries.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env_entries) envp.push_back(e.data());
  envp.push_back(nullptr);

  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd < 0) throw os_error(errno, "/dev/null");
  const int stdout_fd = above_standard(null_fd);
  const ChildPlan plan{::getpid(), program.c_str(), args.data(), envp.data(), in.read, stdout_fd, err.write, report.write};
  const pid_t pid = ::fork();
  if (pid == 0) run_child(plan);
  const int fork_error = errno;
  ::close(stdout_fd);
  if (pid < 0) throw os_error(fork_error, "cannot start " + argv[0]);
  report.close_write();
  if (const int error = exec_error(report.read); error != 0) {
    collect(pid);
    throw os_error(error, "cannot start " + argv[0]);
  }
  in.close_write();  // the player reads end of file at once
  const int stderr_fd = err.read;
  err.read = -1;
  // The child is not collected yet, so its pid cannot name another process here.
  // (glibc's pidfd_open declaration lacks C linkage for C++.)
  const int pid_fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  return std::shared_ptr<PlayerProcess>(new PlayerProcess(pid, stderr_fd, pid_fd));
}

PlayerProcess::~PlayerProcess() {
  if (stderr_fd_ >= 0) ::close(stderr_fd_);
  if (pid_fd_ >= 0) ::close(pid_fd_);
}

bool PlayerProcess::exited_uncollected(bool block) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG)) != 0) {
    if (errno != EINTR) return true;  // ECHILD: collected already
  }
  return info.si_pid == pid_;
}

void PlayerProcess::wait() {
  // A grandchild may hold standard error open after the player has gone, so the drain also
  // watches for the player's own end.
  char sink[4096];
  while (stderr_fd_ >= 0) {
    pollfd p[2] = {{stderr_fd_, POLLIN, 0}, {pid_fd_, POLLIN, 0}};
    const int ready = ::poll(p, pid_fd_ >= 0 ? 2 : 1, pid_fd_ >= 0 ? -1 : 500);
    if (ready > 0 && p[0].revents != 0) {
      const ssize_t n = ::read(stderr_fd_, sink, sizeof sink);
      if (n > 0 || (n < 0 && errno == EINTR)) continue;
      ::close(stderr_fd_);
      stderr_fd_ = -1;
    } else if (ready >= 0 && exited_uncollected(false)) {
      break;
    }
  }
  exited_uncollected(true);
  try_reap();
}

void PlayerProcess::terminate() {
  std::lock_guard lock(mutex_);
  if (!reaped_) ::kill(pid_, SIGTERM);
}

bool PlayerProcess::try_reap() {
  std::lock_guard lock(mutex_);
  if (reaped_) return true;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return false;
  if (r < 0 && errno != ECHILD) throw os_error(errno, "waitpid");
  reaped_ = true;
  return true;
}

}  // namespace mpv
