// Bytes a client sends to the HTTP server, as the server sees them: one connection on loopback
// to the process's own AutoPortServer (libmicrohttpd), the input written whole, the write side
// then closed and the answer read to its end. The root handler echoes what the dispatcher hands
// it, as the device's handlers echo a subscription's SID; the static route serves a directory
// beside a file it must never give out.

#include "fuzz_support.h"
#include "server/http_server.h"
#include "utils/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSecret = "tolvex-fuzz-secret-7c1e";

class EchoHandler : public http::RequestHandler {
 public:
  EchoHandler() {
    for (const char* method : {"GET", "POST", "SUBSCRIBE", "UNSUBSCRIBE", "NOTIFY"}) {
      operations_[method] = {0, 3, &EchoHandler::echo};
    }
  }
  const http::Operation* operation(std::string_view method) const override {
    const auto it = operations_.find(method);
    return it == operations_.end() ? nullptr : &it->second;
  }

 private:
  static void echo(const http::Request& request, http::Response& response) {
    for (const auto& [name, value] : request.headers) {
      // Header values reach handlers without line breaks, or echoing one would split the answer.
      if (value.find_first_of("\r\n") != std::string::npos) __builtin_trap();
    }
    if (const auto sid = request.header("SID")) response.set_header("SID", *sid);
    std::string body = request.method + " " + request.path + "\n";
    for (const auto& segment : request.segments) body += segment + "/";
    for (const auto& [name, value] : request.params) body += "\n" + name + "=" + value;
    response.body = body + "\n" + std::to_string(request.body.size());
  }
  std::map<std::string, http::Operation, std::less<>> operations_;
};

struct Served {
  fs::path root;
  std::unique_ptr<server::AutoPortServer> server;
};

Served& served() {
  static Served s;
  return s;
}

// Waits for the socket to be readable. libFuzzer's timer sends the process SIGALRM every few
// seconds: a wait it cuts short is taken up again for the time left.
bool readable(int fd, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (ready >= 0 || errno != EINTR) return ready > 0;
  }
}

// One connection: the input, the write side closed, then the answer. libmicrohttpd does not
// notice a close that came with a request it has answered until the connection's time limit,
// so an answer followed by a short quiet ends the exchange as well as the server's close does;
// the reset then frees the connection at once. False when nothing came within 5 s.
bool exchange(int port, std::string_view input) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) std::abort();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
  std::size_t sent = 0;
  while (sent < input.size()) {
    const ssize_t n = ::send(fd, input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the server may close early on a request it refuses
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  bool ended = false;
  char buffer[16384];
  while (true) {
    if (!readable(fd, std::chrono::milliseconds(answer.empty() ? 5000 : 5))) break;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ended = true;
      break;
    }
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  const linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);
  if (answer.find(kSecret) != std::string::npos) __builtin_trap();  // a file outside the static root
  return ended || !answer.empty();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet({"server", "Utils"});
  auto& s = served();
  char pattern[] = "/tmp/tolvex-fuzz-http-XXXXXX";
  if (!::mkdtemp(pattern)) std::abort();
  s.root = pattern;
  ::setenv("XDG_CONFIG_HOME", (s.root / "config").c_str(), 1);
  fs::create_directories(s.root / "static" / "dir");
  std::ofstream(s.root / "static" / "index.html") << "<html></html>";
  std::ofstream(s.root / "static" / "dir" / "a.xml") << "<a/>";
  std::ofstream(s.root / "secret.txt") << kSecret;
  server::ServerLimits limits;
  limits.idle_timeout = std::chrono::seconds(1);
  limits.connections_per_client = limits.connections;  // the fuzzer is one busy client
  s.server = std::make_unique<server::AutoPortServer>("127.0.0.1", 0, limits);
  s.server->set_root_handler(std::make_shared<EchoHandler>());
  s.server->add_static_route("/dlna", s.root / "static");
  s.server->start();
  // Ends with the process: libFuzzer leaves through exit(), the replay through main's return.
  std::atexit([] {
    served().server.reset();
    std::error_code ignored;
    fs::remove_all(served().root, ignored);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!exchange(served().server->bound_port(), fuzz::bytes(data, size))) __builtin_trap();
  return 0;
}
