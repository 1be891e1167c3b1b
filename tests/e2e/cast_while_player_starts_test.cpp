// A cast that reaches the receiver while its player is still starting, in one process without
// network namespaces: a fake player that opens its IPC late, the mpv renderer, the DLNA protocol
// and the HTTP server on loopback. The actions wait for the player and are carried out in order;
// polling control points on kept-alive connections are answered all the while.

#include "http_client.h"
#include "protocol/handler.h"
#include "server/http_server.h"
#include "support/eventually.h"
#include "support/on_bus.h"
#include "tolvex_protocol/dlna/dlna_fixture.h"
#include "tolvex_protocol/dlna/dlna_protocol.h"
#include "tolvex_renderer/mpv/mpv_renderer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::vector<std::string> read_lines(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// One kept-alive connection that sends GetTransportInfo again as soon as each answer is in,
// until told to stop (or a deadline passes), and counts the answers.
class Poller {
 public:
  Poller(int port, const std::atomic<bool>& stop, Clock::time_point deadline) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // From an address of their own, as other control points are: the server limits the
    // connections of one address.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    const std::string body = tests::envelope("AVTransport", "GetTransportInfo", "<InstanceID>0</InstanceID>");
    request_ = "POST /AVTransport/action HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body;
    // One exchange before the test's window, so that the connection is placed on a worker.
    if (connected_) exchange(Clock::now() + 5s);
    thread_ = std::thread([this, &stop, deadline] {
      while (!stop && Clock::now() < deadline && exchange(deadline + 5s)) answered_.push_back(Clock::now());
    });
  }
  ~Poller() {
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  void join() { thread_.join(); }
  // Whether an answer came in between the two times; read after join().
  bool answered_between(Clock::time_point from, Clock::time_point to) const {
    return std::any_of(answered_.begin(), answered_.end(), [&](auto at) { return at >= from && at <= to; });
  }
  // The longest wait for one answer.
  std::chrono::milliseconds longest() const { return longest_; }

 private:
  bool exchange(Clock::time_point deadline) {
    const auto sent = Clock::now();
    if (::send(fd_, request_.data(), request_.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request_.size())) return false;
    std::string data;
    char buffer[4096];
    while (true) {
      const auto end = data.find("\r\n\r\n");
      if (end != std::string::npos) {
        const auto at = data.find("Content-Length: ");
        const size_t need = end + 4 + (at == std::string::npos ? 0 : std::stoul(data.substr(at + 16)));
        if (data.size() >= need) break;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd p{fd_, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      data.append(buffer, static_cast<size_t>(n));
    }
    longest_ = std::max(longest_, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent));
    return data.rfind("HTTP/1.1 200", 0) == 0;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string request_;
  std::vector<Clock::time_point> answered_;
  std::chrono::milliseconds longest_{0};
  std::thread thread_;
};

class CastWhilePlayerStarts : public ::testing::Test {
 protected:
  void SetUp() override {
    fake = config.path() / "fake";
    fs::create_directories(fake);
    ::setenv("FAKE_MPV_DIR", fake.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", config.path().c_str(), 1);
    Setting::set_temp_friendly_name("Tolvex");
    renderer = std::make_shared<mpv::MPVRenderer>(renderer::identity, FAKE_MPV);
    renderer_on_bus.emplace("get_renderer", renderer);
    server.set_root_handler(protocol->handler());
    server.start();
  }
  void TearDown() override {
    server.stop();
    renderer->stop();
  }

  test::HttpAnswer action(const std::string& name, const std::string& args) {
    return test::perform({.method = "POST",
                          .url = "http://127.0.0.1:" + std::to_string(server.bound_port()) + "/AVTransport/action",
                          .headers = {"Content-Type: text/xml; charset=\"utf-8\""},
                          .body = tests::envelope("AVTransport", name, "<InstanceID>0</InstanceID>" + args)});
  }

  tests::ConfigDir config;
  fs::path fake;
  std::shared_ptr<protocol::DLNAProtocol> protocol = std::make_shared<protocol::DLNAProtocol>();
  test_support::OnBus<protocol::Protocol> protocol_on_bus{"get_protocol", protocol};
  std::shared_ptr<mpv::MPVRenderer> renderer;  // made once the player's directories are set
  std::optional<test_support::OnBus<renderer::Renderer>> renderer_on_bus;
  server::AutoPortServer server{"127.0.0.1", 0};
};

TEST_F(CastWhilePlayerStarts, ActionsWaitForThePlayerWhilePollsAreAnswered) {
  std::ofstream(fake / "script") << "sleep 3000\nlisten\n";
  std::atomic<bool> cast_answered = false;
  const auto deadline = Clock::now() + 30s;
  std::vector<std::unique_ptr<Poller>> pollers;
  for (int i = 0; i < 32; ++i) pollers.push_back(std::make_unique<Poller>(server.bound_port(), cast_answered, deadline));
  renderer->start();

  const auto started = Clock::now();
  auto cast = std::async(std::launch::async, [&] {
    const auto set = action("SetAVTransportURI", "<CurrentURI>http://10.77.0.2/a.ogg</CurrentURI><CurrentURIMetaData/>");
    const auto play = action("Play", "<Speed>1</Speed>");
    const auto at = Clock::now();
    cast_answered = true;
    return std::tuple{set.status, play.status, at};
  });
  for (auto& p : pollers) p->join();
  const auto [set_status, play_status, answered] = cast.get();

  EXPECT_EQ(set_status, 200);
  EXPECT_EQ(play_status, 200);
  // Each kept-alive connection was answered in the second half of the wait, also those served
  // by the thread that took the waiting action.
  const auto late = started + (answered - started) / 2;
  int unanswered = 0;
  std::chrono::milliseconds longest{0};
  for (const auto& p : pollers) {
    if (!p->answered_between(late, answered)) ++unanswered;
    longest = std::max(longest, p->longest());
  }
  std::printf("cast answered after %lld ms; 32 pollers: longest wait for one answer %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(answered - started).count()),
              static_cast<long long>(longest.count()));
  EXPECT_EQ(unanswered, 0) << "polling connections went unanswered while the cast waited";

  // What waited went out after the observers, in the order it came.
  ASSERT_TRUE(test_support::eventually([&] { return read_lines(fake / "commands1").size() >= 15; }));
  const auto lines = read_lines(fake / "commands1");
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 10, lines.end()),
            (std::vector<std::string>{
                R"({"command": ["loadfile", "http://10.77.0.2/a.ogg", "replace", "start=0"]})",
                R"({"command": ["set_property", "title", "Tolvex"]})",
                R"({"command": ["set_property", "pause", false]})", R"({"command": ["show-text", "Resume", 1000]})",
                R"({"command": ["set_property", "pause", false]})", R"({"command": ["show-text", "Resume", 1000]})"}));
}

}  // namespace
