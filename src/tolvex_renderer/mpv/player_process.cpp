#include "tolvex_renderer/mpv/player_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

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

// posix_spawn's attribute and file-action objects, released on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

std::shared_ptr<PlayerProcess> PlayerProcess::launch(const std::vector<std::string>& argv, const Environment& env) {
  if (argv.empty()) throw std::invalid_argument("empty command line");
  Pipe in;
  Pipe err;
  SpawnSetup setup;
  // The dup2'ed descriptors lose close-on-exec in the child only; ours all keep it, so the
  // player inherits nothing else of this program.
  posix_spawn_file_actions_adddup2(&setup.actions, in.read, STDIN_FILENO);
  posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, err.write, STDERR_FILENO);
  // Signals this program blocks or catches must not reach the player that way.
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int s : {SIGTERM, SIGINT, SIGPIPE, SIGHUP}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_entries;
  for (const auto& [name, value] : env) env_entries.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env_entries) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, args[0], &setup.actions, &setup.attr, args.data(), envp.data());
  if (rc != 0) throw os_error(rc, "cannot start " + argv[0]);
  in.close_write();  // the player reads end of file at once
  const int stderr_fd = err.read;
  err.read = -1;
  return std::shared_ptr<PlayerProcess>(new PlayerProcess(pid, stderr_fd));
}

PlayerProcess::~PlayerProcess() {
  if (stderr_fd_ >= 0) ::close(stderr_fd_);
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
    pollfd p{stderr_fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, 500);
    if (ready > 0) {
      const ssize_t n = ::read(stderr_fd_, sink, sizeof sink);
      if (n > 0 || (n < 0 && errno == EINTR)) continue;
      ::close(stderr_fd_);
      stderr_fd_ = -1;
    } else if (ready == 0 && exited_uncollected(false)) {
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
