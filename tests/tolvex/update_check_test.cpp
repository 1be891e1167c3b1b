// The update check's pieces: the version in a release tag, the judgement of a release answer,
// and the fetch over real HTTP from a small server on the loopback of a network namespace of
// this test's own.

#include "log/thread_name.h"
#include "tolvex/update_check.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tolvex {
namespace {

using namespace std::chrono_literals;

TEST(ReleaseVersion, LeftmostRunOfDigitsDotsDigits) {
  // Tag and expected version, or none; e.g. "v1.10.2" yields only "1.10", and "v7" yields none.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"v0.7", "0.7"},         {"v1.10.2", "1.10"},    {"v12", "12"},        {"v7", std::nullopt},
      {"release", std::nullopt}, {"", std::nullopt},   {"1.2", "1.2"},       {"v7-beta2", std::nullopt},
      {"Tolvex 2024.06 (r3)", "2024.06"}, {"v1..2", "1..2"}, {"v.5", std::nullopt}, {"v0.65", "0.65"},
  };
  for (const auto& [tag, expected] : cases) EXPECT_EQ(release_version(tag), expected) << tag;
}

// A minimal release answer in JSON with the given tag_name.
std::string answer(const std::string& tag) { return R"({"tag_name": ")" + tag + R"(", "name": "x"})"; }

TEST(JudgeRelease, ComparesVersionsAsNumbers) {
  struct Case {
    std::string body;
    const char* program;
    bool newer;
  };
  // Versions compare as decimal numbers: 0.7 is newer than 0.65, and 1.10 is older than 1.9.
  const Case cases[] = {
      {answer("v0.8"), "0.7", true},   {answer("v0.7"), "0.7", false}, {answer("v0.6"), "0.7", false},
      {answer("v0.7"), "0.65", true},  {answer("v1.10"), "1.9", false}, {answer("v1.9"), "1.10", true},
      {answer("v0.1"), "0.0", true},   {answer("v12"), "2.5", true},
  };
  for (const auto& c : cases) {
    const auto verdict = judge_release(c.body, c.program);
    EXPECT_EQ(verdict.newer, c.newer) << c.body << " against " << c.program;
  }
  // The verdict keeps the whole tag even though only "1.10" is compared.
  EXPECT_EQ(judge_release(answer("v1.10.2"), "1.0").tag, "v1.10.2");
}

TEST(JudgeRelease, FailuresSayWhy) {
  // Each body must throw a runtime_error whose message contains the reason.
  const std::pair<std::string, const char*> cases[] = {
      {"<html>rate limited</html>", "not JSON"},
      {R"({"message": "Not Found"})", "no tag_name"},
      {R"({"tag_name": 7})", "no tag_name"},
      {R"(["v1.0"])", "no tag_name"},
      {answer("latest"), "holds no version"},
      {answer("v7"), "holds no version"},
      {answer("v1..2"), "not a number"},
      {std::string(100, '[') + std::string(100, ']'), "not JSON"},
  };
  for (const auto& [body, reason] : cases) {
    try {
      judge_release(body, "0.7");
      // Reached only when no exception was thrown.
      ADD_FAILURE() << body << " was judged";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(reason), std::string::npos) << body << ": " << e.what();
    }
  }
  // A program version that is not a plain number also makes the judgement throw.
  EXPECT_THROW(judge_release(answer("v1.0"), "0.7-dev"), std::runtime_error);
}

// Answers each request with the canned response for its path; a path without one gets no answer
// until the server stops. Requests are handled one after the other on the server's thread.
class CannedServer {
 public:
  explicit CannedServer(std::map<std::string, std::string> responses) : responses_(std::move(responses)) {
    // Binds to port 0 on loopback so the kernel picks a free port; getsockname then reads back
    // which one it chose.
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener_, 8) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error(std::string("test server: ") + std::strerror(errno));
    }
    port_ = ntohs(address.sin_port);
    // Started last, once the port is known, because serve() runs on this thread for the server's
    // whole lifetime.
    thread_ = std::thread([this] { serve(); });
  }
  ~CannedServer() {
    // serve() checks the flag between 100 ms polls, so join waits at most about one poll after
    // this.
    stop_ = true;
    thread_.join();
    // Connections for unknown paths are closed only here, so a client waiting on one gets no
    // answer until the server is destroyed.
    for (int fd : held_) ::close(fd);
    ::close(listener_);
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int port() const { return port_; }
  // Returns a copy under the lock, because the server thread appends to the list while the test
  // runs.
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    logging::set_thread_name("TEST_HTTP");
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      // The timeout lets the loop see stop_ even when no client connects.
      if (::poll(&p, 1, 100) <= 0) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string head;
      char buffer[1024];
      // Reads only up to the blank line that ends the headers; any request body is ignored.
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) break;
        head.append(buffer, static_cast<size_t>(n));
      }
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(head);
      }
      // Takes the text from offset 4 up to the next space, so a request line beginning with a
      // four-character method such as "GET " gives its path; e.g. "GET /newer HTTP/1.1" yields
      // "/newer".
      const auto path = head.substr(4, head.find(' ', 4) - 4);
      const auto found = responses_.find(path);
      if (found == responses_.end()) {
        // Kept open and never answered, for the timeout case.
        held_.push_back(fd);
        continue;
      }
      for (size_t sent = 0; sent < found->second.size();) {
        // MSG_NOSIGNAL turns a client that has already gone into a send error instead of SIGPIPE.
        const ssize_t n = ::send(fd, found->second.data() + sent, found->second.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      ::close(fd);
    }
  }

  std::map<std::string, std::string> responses_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  // Touched by the server thread and, after join, by the destructor, so it needs no lock.
  std::vector<int> held_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// A complete response with an exact Content-Length and "Connection: close"; extra headers such as
// Location go before the blank line.
std::string http(const std::string& status, const std::string& body, const std::string& headers = "") {
  return "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n" + headers + "\r\n" + body;
}

// Every fetch here runs in a network namespace of its own with only a loopback interface, so
// nothing can leave the machine whatever the code under test does.
class FetchReleaseInfo : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Runs once for the whole suite and moves the test process itself into the new namespace. A
    // failure is stored, not thrown, so each test reports it from SetUp.
    if (::unshare(CLONE_NEWNET) != 0) {
      namespace_error = std::string("cannot make a network namespace: ") + std::strerror(errno);
      return;
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    // Copies at most IFNAMSIZ-1 bytes, so the zeroed request keeps its terminating NUL.
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    // The loopback interface starts down in a new namespace, so it is brought up before any server
    // binds to it.
    request.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
    if (fd < 0 || ::ioctl(fd, SIOCSIFFLAGS, &request) != 0) {
      namespace_error = std::string("cannot bring up lo: ") + std::strerror(errno);
    }
    if (fd >= 0) ::close(fd);
  }
  // Every fetch test fails with the stored reason when the namespace could not be made.
  void SetUp() override { ASSERT_EQ(namespace_error, ""); }

  static inline std::string namespace_error;
};

TEST_F(FetchReleaseInfo, AnswersAreFetchedAndJudged) {
  CannedServer server({
      {"/newer", http("200 OK", answer("v0.8"))},
      {"/same", http("200 OK", answer("v0.7"))},
      {"/older", http("200 OK", answer("v0.6.1"))},
      {"/moved", http("302 Found", "", "Location: /newer\r\n")},
      {"/malformed", http("200 OK", "<html>busy</html>")},
  });
  struct Case {
    const char* path;
    std::optional<bool> newer;  // none: the judgement fails
  };
  // "/moved" redirects to "/newer", so following the redirect ends in a newer release.
  const Case cases[] = {{"/newer", true}, {"/same", false}, {"/older", false}, {"/moved", true}, {"/malformed", {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto body = fetch_release_info(server.url(c.path), 2s);
    if (c.newer) {
      EXPECT_EQ(judge_release(body, "0.7").newer, *c.newer);
    } else {
      EXPECT_THROW(judge_release(body, "0.7"), std::runtime_error);
    }
  }
  const auto requests = server.requests();
  ASSERT_FALSE(requests.empty());
  // The first request must send a User-Agent header naming Tolvex.
  EXPECT_NE(requests.front().find("\r\nUser-Agent: Tolvex/"), std::string::npos) << requests.front();
}

// "/silent" has no canned response, so the server holds it until the 300 ms limit expires.
TEST_F(FetchReleaseInfo, FailuresThrowWithTheReason) {
  CannedServer server({
      {"/missing", http("404 Not Found", R"({"message": "Not Found"})")},
      {"/to-ftp", http("302 Found", "", "Location: ftp://127.0.0.1/release.json\r\n")},
      {"/loop", http("302 Found", "", "Location: /loop\r\n")},
      {"/huge", http("200 OK", std::string(2 * 1024 * 1024, ' '))},
      {"/huge-unsized", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(2 * 1024 * 1024, ' ')},
  });
  // A server made and destroyed at once leaves a port with no listener, for the refused-connection
  // case.
  int closed_port = 0;
  {
    CannedServer gone({});
    closed_port = gone.port();
  }
  const std::pair<std::string, const char*> cases[] = {
      {server.url("/missing"), "status 404"},
      {server.url("/silent"), "timed out"},
      {server.url("/to-ftp"), "ftp"},
      {server.url("/loop"), "redirects"},
      {server.url("/huge"), "larger than"},
      {server.url("/huge-unsized"), "larger than"},
      {"http://127.0.0.1:" + std::to_string(closed_port) + "/", "onnect"},
      {"ftp://127.0.0.1:" + std::to_string(server.port()) + "/release.json", "ftp"},
      {"file:///etc/hostname", "file"},
  };
  for (const auto& [url, reason] : cases) {
    try {
      // The short limit keeps the silent case quick.
      fetch_release_info(url, 300ms);
      ADD_FAILURE() << url << " was fetched";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(reason), std::string::npos) << url << ": " << e.what();
    }
  }
}

TEST_F(FetchReleaseInfo, ProxyFromTheEnvironmentIsNotUsed) {
  // The proxy variables below point at a port where nothing serves the canned answer, so the exact
  // answer coming back shows that the fetch ignored them.
  CannedServer server({{"/newer", http("200 OK", answer("v0.8"))}});
  ::setenv("http_proxy", "http://127.0.0.1:9/", 1);
  ::setenv("ALL_PROXY", "http://127.0.0.1:9/", 1);
  EXPECT_EQ(fetch_release_info(server.url("/newer"), 2s), answer("v0.8"));
  ::unsetenv("http_proxy");
  ::unsetenv("ALL_PROXY");
}

}  // namespace
}  // namespace tolvex
