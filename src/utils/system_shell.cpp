/*
 * Runs a program found on PATH with the parent's environment and returns its exit code together
 * with its trimmed standard output. The output arrives through a pipe that only the child's stdout
 * holds; standard error is not captured. A failure to make the pipe or start the program throws,
 * and so does output that is not UTF-8.
 */
#include "utils/setting.h"

#include "utils/text.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

extern char** environ;

namespace {

}  // namespace

std::pair<int, std::string> Setting::system_shell(const std::vector<std::string>& command) {
  if (command.empty()) throw std::invalid_argument("system_shell: no program given");
  int out[2];
  // Both ends close on exec; the dup2 below makes the child's stdout a copy without that flag.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::vector<char*> argv;
  for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    throw std::system_error(rc, std::generic_category(), "cannot start " + command[0]);
  }

  std::string output;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(out[0], buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(buffer, static_cast<size_t>(n));
  }
  ::close(out[0]);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal reports 128 plus the signal's number, so SIGKILL gives 137.
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (!utils::is_valid_utf8(output)) throw std::runtime_error(command[0] + " wrote output that is not UTF-8");
  return {code, utils::trim(output)};
}
