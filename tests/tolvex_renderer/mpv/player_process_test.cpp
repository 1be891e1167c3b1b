// The player process never outlives what launched it: a receiver that is killed, crashes, or
// whose launching thread ends takes its player with it.

#include "tolvex_renderer/mpv/player_process.h"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace mpv {
namespace {

using namespace std::chrono_literals;

bool read_int(int fd, int& value, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
  return ::read(fd, &value, sizeof value) == static_cast<ssize_t>(sizeof value);
}

// How pid ended, collected by this process (its subreaper); -1 when it still runs after limit.
int ending_of(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

enum class Ending { SigKill, Abort, LaunchingThreadEnds };

// A receiver process that launches a long sleep as its player and reports the player's pid;
// with LaunchingThreadEnds it launches from a thread that then ends, waits for the player on
// its main thread and reports how the player ended.
pid_t start_receiver(Ending ending, int report) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  pid_t player = 0;
  std::thread launcher([&] {
    auto process = PlayerProcess::launch({"sleep", "30"}, {{"PATH", "/usr/bin:/bin"}});
    player = process->pid();
  });
  launcher.join();
  const int id = player;
  if (::write(report, &id, sizeof id) != sizeof id) ::_exit(2);
  if (ending == Ending::LaunchingThreadEnds) {
    int status = 0;
    ::waitpid(player, &status, 0);
    if (::write(report, &status, sizeof status) != sizeof status) ::_exit(2);
    ::_exit(0);
  }
  ::pause();
  ::_exit(0);
}

TEST(PlayerProcess, EndsWithTheReceiverHoweverTheReceiverEnds) {
  // Orphans come to this process, which can then see how they ended.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  for (const Ending ending : {Ending::SigKill, Ending::Abort, Ending::LaunchingThreadEnds}) {
    SCOPED_TRACE(static_cast<int>(ending));
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t receiver = start_receiver(ending, fds[1]);
    ::close(fds[1]);
    int player = 0;
    ASSERT_TRUE(read_int(fds[0], player, 5s));
    int status = -1;
    if (ending == Ending::LaunchingThreadEnds) {
      EXPECT_TRUE(read_int(fds[0], status, 1s)) << "the player outlived the thread that launched it";
      ::kill(receiver, SIGKILL);
    } else {
      ::kill(receiver, ending == Ending::SigKill ? SIGKILL : SIGABRT);
      status = ending_of(player, 1s);
      EXPECT_NE(status, -1) << "the player outlived the receiver";
    }
    ::waitpid(receiver, nullptr, 0);
    ::close(fds[0]);
    if (status == -1) {
      ::kill(player, SIGKILL);
      ::waitpid(player, nullptr, 0);
      continue;
    }
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  }
}

TEST(PlayerProcess, AProgramThatCannotRunIsReportedByTheLaunch) {
  EXPECT_THROW(PlayerProcess::launch({"/nonexistent/mpv"}, {}), std::system_error);
  EXPECT_THROW(PlayerProcess::launch({"no-such-player-program"}, {}), std::system_error);
  // Found and executable, but no program the system can run.
  EXPECT_THROW(PlayerProcess::launch({"/dev/null"}, {}), std::system_error);
}

}  // namespace
}  // namespace mpv
