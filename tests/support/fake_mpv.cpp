// A stand-in for mpv in unit tests: takes --input-ipc-server=PATH like mpv, creates that
// Unix socket, and speaks mpv's JSON IPC from a script of lines.
//
// Everything lives in the directory $FAKE_MPV_DIR. Launch N (counted in "launches") runs
// "script<N>" if present, else "script", and records its command line in "argv<N>", what it
// inherited in "fds<N>", its process id in "pid<N>" and every line received in "commands<N>". Script lines:
//   listen             create the socket and accept one client (20 s at most)
//   send TEXT          write TEXT and a line feed ("\n" in TEXT stands for a line feed too)
//   sendraw TEXT       write TEXT alone
//   sleep MS           pause
//   expect N           wait until N lines have been received (10 s at most, else exit 3)
//   stderr BYTES       write that many bytes to standard error
//   exit CODE          end at once with that status, as a crash would
//   ignore_sigterm     from now on only "quit" ends the player (or 10 s passing)
//   noreply            from now on commands with a "request_id" get no reply (a player that is dying)
// A command with a "request_id" is answered {"request_id": N, "error": "success"}, as mpv does,
// and recorded without its ", "request_id": N".
// After the script the player idles. A "quit" command or SIGTERM ends it with status 0.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;

fs::path dir;
int launch = 0;
int client = -1;
std::atomic<int> received{0};
std::atomic<bool> replying{true};
std::mutex out_mutex;

fs::path file(const std::string& name) { return dir / (name + std::to_string(launch)); }

// Written whole under a temporary name, so a test never reads half a file.
void publish(const std::string& name, const std::string& content) {
  const fs::path target = file(name);
  const fs::path temp = target.string() + ".tmp";
  std::ofstream(temp) << content;
  fs::rename(temp, target);
}

void write_all(int fd, const std::string& text) {
  std::lock_guard lock(out_mutex);
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

int next_launch() {
  int n = 0;
  std::ifstream(dir / "launches") >> n;
  ++n;
  std::ofstream(dir / "launches") << n;
  return n;
}

void record_inheritance() {
  std::ostringstream out;
  const std::string listing = "/proc/" + std::to_string(::getpid()) + "/fd";
  for (const auto& entry : fs::directory_iterator(listing)) {
    std::error_code ec;
    const auto target = fs::read_symlink(entry.path(), ec).string();
    if (target == listing) continue;  // the listing's own descriptor
    out << "fd " << entry.path().filename().string() << "\n";
  }
  pollfd in{STDIN_FILENO, POLLIN, 0};
  char c;
  if (::poll(&in, 1, 1000) == 1 && ::read(STDIN_FILENO, &c, 1) == 0) out << "stdin_eof\n";
  struct stat st{}, null{};
  if (::fstat(STDOUT_FILENO, &st) == 0 && ::stat("/dev/null", &null) == 0 && st.st_rdev == null.st_rdev) out << "stdout_null\n";
  publish("fds", out.str());
}

void reader() {
  std::ofstream log(file("commands"), std::ios::app);
  std::string pending;
  char buf[65536];
  while (true) {
    const ssize_t n = ::recv(client, buf, sizeof buf, 0);
    if (n <= 0) return;
    pending.append(buf, static_cast<size_t>(n));
    size_t lf;
    while ((lf = pending.find('\n')) != std::string::npos) {
      const std::string line = pending.substr(0, lf);
      pending.erase(0, lf + 1);
      const auto id = line.find(", \"request_id\": ");
      if (id == std::string::npos) {
        log << line << "\n" << std::flush;
      } else {
        const auto end = line.find_first_not_of("0123456789", id + 16);
        const auto digits = line.substr(id + 16, end - id - 16);
        log << line.substr(0, id) << line.substr(end) << "\n" << std::flush;
        if (replying) write_all(client, "{\"request_id\": " + digits + ", \"error\": \"success\"}\n");
      }
      ++received;
      if (line == "{\"command\": [\"quit\"]}") std::_Exit(0);
    }
  }
}

std::thread reader_thread;

std::string unescape(std::string text) {
  for (size_t at; (at = text.find("\\n")) != std::string::npos;) text.replace(at, 2, "\n");
  return text;
}

void listen_and_accept(const std::string& path) {
  ::unlink(path.c_str());
  const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(server, 4) != 0) std::_Exit(4);
  alarm(20);
  client = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
  alarm(0);
  if (client < 0) std::_Exit(5);
  reader_thread = std::thread(reader);
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGTERM, [](int) { std::_Exit(0); });
  const char* d = std::getenv("FAKE_MPV_DIR");
  if (!d) return 2;
  dir = d;
  launch = next_launch();
  std::string socket_path;
  std::string args;
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    args += a + "\n";
    if (a.rfind("--input-ipc-server=", 0) == 0) socket_path = a.substr(19);
  }
  record_inheritance();
  publish("argv", args);
  publish("pid", std::to_string(::getpid()));

  fs::path script = file("script");
  if (!fs::exists(script)) script = dir / "script";
  std::ifstream in(script);
  std::string line;
  while (std::getline(in, line)) {
    const auto space = line.find(' ');
    const std::string op = line.substr(0, space);
    const std::string arg = space == std::string::npos ? "" : line.substr(space + 1);
    if (op == "listen") {
      listen_and_accept(socket_path);
    } else if (op == "send") {
      write_all(client, unescape(arg) + "\n");
    } else if (op == "sendraw") {
      write_all(client, unescape(arg));
    } else if (op == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(arg)));
    } else if (op == "expect") {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (received < std::stoi(arg)) {
        if (std::chrono::steady_clock::now() > until) std::_Exit(3);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    } else if (op == "stderr") {
      const std::string noise(static_cast<size_t>(std::stol(arg)), 'x');
      size_t done = 0;
      while (done < noise.size()) {
        const ssize_t n = ::write(STDERR_FILENO, noise.data() + done, noise.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
    } else if (op == "ignore_sigterm") {
      std::signal(SIGTERM, SIG_IGN);
      std::thread([] {
        std::this_thread::sleep_for(std::chrono::seconds(10));
        std::_Exit(7);
      }).detach();
    } else if (op == "noreply") {
      replying = false;
    } else if (op == "exit") {
      std::_Exit(std::stoi(arg));
    }
  }
  while (true) ::pause();
}
