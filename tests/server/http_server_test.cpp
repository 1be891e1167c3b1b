/*
 * Drives server::AutoPortServer over real loopback connections. It covers dispatch to a table of
 * operations, error and redirect pages, default headers, static directories and path escapes, port
 * binding and fallback, start order on the bus, stopping from inside and outside requests,
 * deferred answers, completion callbacks and resource limits. Each fixture test starts a fresh
 * server on a system-chosen port with echo_handler as its root handler. Tests replace operations
 * on that handler, and echo folds a request into one text, so a single body comparison covers
 * method, segments, params and body. The global ConfigEnvironment supplies the log the tests
 * search.
 */
#include "http_client.h"
#include "server/http_server.h"
#include "server_fixture.h"
#include "utils/setting.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <limits>
#include <mutex>
#include <thread>

namespace {

using server::AutoPortServer;
using server::ServerLimits;
using test::ConfigEnvironment;
using ::testing::HasSubstr;
using ::testing::Not;

// Registered during static initialisation, so the environment is set up before any test runs.
// gtest takes ownership of the pointer.
[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment(new ConfigEnvironment);

// Used as the maximum segment count to mean "no upper limit".
constexpr size_t kAny = std::numeric_limits<size_t>::max();

// "METHOD|seg,seg|name=value;...|body": everything the dispatcher handed over.
void echo(const http::Request& request, http::Response& response) {
  // Example: GET /a/b?x=1 gives "GET|a,b|x=1;|". The expected texts list params in name order.
  std::string text = request.method + "|";
  for (size_t i = 0; i < request.segments.size(); ++i) text += (i ? "," : "") + request.segments[i];
  text += "|";
  for (const auto& [name, value] : request.params) text += name + "=" + value + ";";
  response.body = text + "|" + request.body;
}

std::shared_ptr<test::TableHandler> echo_handler() {
  auto handler = std::make_shared<test::TableHandler>();
  // Each entry gives the least and most path segments, then the function. GET allows zero to two
  // segments, so "/a/b/c" gets 404. UNSUBSCRIBE needs exactly two, and a method absent from the
  // table gets 405.
  handler->operations = {
      {"GET", {0, 2, echo}},
      {"POST", {0, 3, echo}},
      {"SUBSCRIBE", {0, 2, echo}},
      {"UNSUBSCRIBE", {2, 2, echo}},
  };
  return handler;
}

class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override { start(); }

  void start(ServerLimits limits = {}) {
    // Port 0 lets the system choose, and bound_port reports the result.
    server = std::make_unique<AutoPortServer>("127.0.0.1", 0, limits);
    server->set_root_handler(handler);
    server->start();
    // An ASSERT inside a helper only returns from the helper, so the calling test goes on even if
    // the bind failed.
    ASSERT_GT(server->bound_port(), 0);
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server->bound_port()) + path;
  }

  std::shared_ptr<test::TableHandler> handler = echo_handler();
  std::unique_ptr<AutoPortServer> server;
};

struct DispatchCase {
  std::string name;
  test::HttpCall call;  // url holds the path only
  long status;
  std::string echoed;   // expected body when 200
};

std::ostream& operator<<(std::ostream& out, const DispatchCase& c) { return out << c.name; }

class DispatchTest : public HttpServerTest, public ::testing::WithParamInterface<DispatchCase> {};

TEST_P(DispatchTest, AnswersByMethodSegmentsAndFields) {
  auto call = GetParam().call;
  // Cases hold only the path; the bound port is added here.
  call.url = url(call.url);
  const auto answer = test::perform(call);
  EXPECT_EQ(answer.status, GetParam().status) << answer.error << answer.body;
  if (GetParam().status == 200) {
    EXPECT_EQ(answer.body, GetParam().echoed);
  }
}

const char* const kForm = "Content-Type: application/x-www-form-urlencoded";

// A decoded %2F stays inside its segment instead of splitting it, and empty segments are dropped.
// Form bodies merge with query params, and a chunked body arrives reassembled. HEAD is refused
// like any method missing from the table, and a malformed escape gets 400.
INSTANTIATE_TEST_SUITE_P(
    Requests, DispatchTest,
    ::testing::Values(
        DispatchCase{"Root", {.url = "/"}, 200, "GET|||"},
        DispatchCase{"SegmentsAndQuery", {.url = "/a/b?x=1&y=caf%C3%A9&flag"}, 200, "GET|a,b|flag=;x=1;y=café;|"},
        DispatchCase{"EncodedSlashStaysInSegment", {.url = "/a%2Fb/c"}, 200, "GET|a/b,c||"},
        DispatchCase{"EmptySegmentsDropped", {.url = "//a//"}, 200, "GET|a||"},
        DispatchCase{"TooManySegments", {.url = "/a/b/c"}, 404, ""},
        DispatchCase{"Subscribe", {.method = "SUBSCRIBE", .url = "/AVTransport/event"}, 200,
                     "SUBSCRIBE|AVTransport,event||"},
        DispatchCase{"TooFewSegments", {.method = "UNSUBSCRIBE", .url = "/AVTransport"}, 404, ""},
        DispatchCase{"ExactSegments", {.method = "UNSUBSCRIBE", .url = "/AVTransport/event"}, 200,
                     "UNSUBSCRIBE|AVTransport,event||"},
        DispatchCase{"MissingOperation", {.method = "DELETE", .url = "/"}, 405, ""},
        DispatchCase{"MissingHead", {.method = "HEAD", .url = "/"}, 405, ""},
        DispatchCase{"UrlEncodedForm",
                     {.method = "POST", .url = "/x?q=1", .headers = {kForm}, .body = "a=1&b=caf%C3%A9+au+lait&empty="},
                     200, "POST|x|a=1;b=café au lait;empty=;q=1;|"},
        DispatchCase{"RawBody",
                     {.method = "POST", .url = "/AVTransport/action", .headers = {"Content-Type: text/xml"},
                      .body = "<s:Envelope/>"},
                     200, "POST|AVTransport,action||<s:Envelope/>"},
        DispatchCase{"ChunkedRawBody",
                     {.method = "POST", .url = "/", .headers = {"Content-Type: text/xml"}, .body = "<chunked/>",
                      .chunked = true},
                     200, "POST|||<chunked/>"},
        DispatchCase{"MalformedEscape", {.url = "/bad%zz"}, 400, ""}),
    [](const auto& info) { return info.param.name; });

// Multipart fields become params just as urlencoded ones do, with UTF-8 text and JSON values kept
// intact.
TEST_F(HttpServerTest, MultipartFieldsArriveAsParams) {
  const auto answer = test::perform(
      {.method = "POST", .url = url("/form"), .multipart = {{"save-launch-param", "{\"a\": 1}"}, {"name", "é"}}});
  ASSERT_EQ(answer.status, 200) << answer.error;
  EXPECT_EQ(answer.body, "POST|form|name=é;save-launch-param={\"a\": 1};|");
}

TEST_F(HttpServerTest, HandlerFailuresBecomeStatusPages) {
  // The status and message of an http::Error reach the page HTML-escaped. Any other exception
  // becomes a 500 whose page omits the message, while the log keeps it. redirect answers 303 with
  // a Location header.
  handler->operations["GET"] = {0, kAny, [](const http::Request& request, http::Response& response) {
                                  const auto what = request.segment(0).value_or("");
                                  if (what == "gone") throw http::Error(412, "no such <sid>");
                                  if (what == "broken") throw std::runtime_error("handler exploded");
                                  if (what == "moved") response.redirect("/");
                                }};
  const auto gone = test::get(url("/gone"));
  EXPECT_EQ(gone.status, 412);
  EXPECT_THAT(gone.body, HasSubstr("no such &lt;sid&gt;"));

  const auto broken = test::get(url("/broken"));
  EXPECT_EQ(broken.status, 500);
  EXPECT_THAT(broken.body, Not(HasSubstr("exploded")));
  EXPECT_THAT(ConfigEnvironment::log_text(), HasSubstr("handler exploded"));

  const auto moved = test::get(url("/moved"));
  EXPECT_EQ(moved.status, 303);
  EXPECT_EQ(moved.header("Location"), "/");
}

TEST_F(HttpServerTest, DefaultHeadersOnEveryAnswerAndReplaceable) {
  // {0, 0} accepts only the root path. set_header replaces the default Content-Type instead of
  // adding a second one, and a header with an empty value is still sent.
  handler->operations["POST"] = {0, 0, [](const http::Request&, http::Response& response) {
                                   response.set_header("Content-Type", "application/json");
                                   response.set_header("EXT", "");
                                 }};
  const auto plain = test::get(url("/"));
  EXPECT_EQ(plain.header("Content-Type"), "text/xml; charset=\"utf-8\"");
  EXPECT_EQ(plain.header("Server"), Setting::get_server_info());

  // An empty body, so the POST carries zero bytes.
  const auto replaced = test::perform({.method = "POST", .url = url("/"), .body = ""});
  const auto content_types = std::count_if(replaced.header_list.begin(), replaced.header_list.end(),
                                           [](const auto& header) { return header.first == "Content-Type"; });
  EXPECT_EQ(content_types, 1);
  EXPECT_EQ(replaced.header("Content-Type"), "application/json");
  ASSERT_TRUE(replaced.headers.count("EXT"));
  EXPECT_EQ(replaced.header("EXT"), "");

  // Default headers appear on refusals too, not only on handled requests.
  const auto refused = test::perform({.method = "DELETE", .url = url("/")});
  EXPECT_EQ(refused.status, 405);
  EXPECT_EQ(refused.header("Server"), Setting::get_server_info());
}

TEST_F(HttpServerTest, RootHandlerCanBeSwappedBetweenRequests) {
  auto other = std::make_shared<test::TableHandler>();
  other->operations["GET"] = {0, kAny, [](const http::Request&, http::Response& r) { r.body = "other"; }};
  server->set_root_handler(other);
  EXPECT_EQ(test::get(url("/x/y/z")).body, "other");
  // With no root handler every path gets 404.
  server->set_root_handler(nullptr);
  EXPECT_EQ(test::get(url("/")).status, 404);
}

TEST_F(HttpServerTest, AccessLogHasOneLinePerRequest) {
  test::get(url("/logged/request?x=1"));
  // One access-log line holds the client address, the quoted request line and the status.
  EXPECT_THAT(ConfigEnvironment::log_text(), HasSubstr("127.0.0.1 \"GET /logged/request?x=1 HTTP/1.1\" 200"));
}

// Static directories.

class StaticFilesTest : public HttpServerTest {
 protected:
  // secret.txt sits outside the served directory, and link.txt inside it points at that file.
  // Routes are added after the server has started.
  void SetUp() override {
    const auto xml = root.path() / "xml";
    test::write_file(xml / "AVTransport.xml", "<scpd/>");
    test::write_file(xml / "font.woff2", "woff");
    test::write_file(xml / "noext", "raw");
    test::write_file(xml / "sub" / "inner.txt", "inner");
    test::write_file(root.path() / "secret.txt", "SECRET");
    std::filesystem::create_symlink(root.path() / "secret.txt", xml / "link.txt");
    test::write_file(root.path() / "assets" / "style.css", "body{}");
    HttpServerTest::SetUp();
    server->add_static_route("/dlna", xml);
    server->add_static_route("/assets", root.path() / "assets");
  }
  test::TempDir root;
};

struct StaticCase {
  std::string name;
  std::string method;
  std::string path;
  long status;
  std::string content_type;  // checked when not empty
  std::string body;          // checked when status is 200
};

std::ostream& operator<<(std::ostream& out, const StaticCase& c) { return out << c.name; }

class StaticFilesCaseTest : public StaticFilesTest, public ::testing::WithParamInterface<StaticCase> {};

// Every case checks that the secret never leaks and that the Server header is present, including
// on refusals.
TEST_P(StaticFilesCaseTest, ServesInsideTheDirectoryOnly) {
  const auto& c = GetParam();
  const auto answer = test::perform({.method = c.method, .url = url(c.path)});
  EXPECT_EQ(answer.status, c.status) << answer.error;
  EXPECT_THAT(answer.body, Not(HasSubstr("SECRET")));
  EXPECT_EQ(answer.header("Server"), Setting::get_server_info());
  if (!c.content_type.empty()) {
    EXPECT_EQ(answer.header("Content-Type"), c.content_type);
  }
  if (c.status == 200) {
    EXPECT_EQ(answer.body, c.body);
  }
}

// Content types follow the extension, and a file without one is served as octet-stream. HEAD sends
// headers without a body, and directories are not served. Every form of "..", encoded slashes and
// backslashes, and a symlink pointing outside the directory give 403. PATH_AS_IS in the client
// makes these arrive unnormalised.
INSTANTIATE_TEST_SUITE_P(
    Paths, StaticFilesCaseTest,
    ::testing::Values(
        StaticCase{"Xml", "GET", "/dlna/AVTransport.xml", 200, "text/xml; charset=\"utf-8\"", "<scpd/>"},
        StaticCase{"Css", "GET", "/assets/style.css", 200, "text/css; charset=utf-8", "body{}"},
        StaticCase{"Font", "GET", "/dlna/font.woff2", 200, "font/woff2", "woff"},
        StaticCase{"NoExtension", "GET", "/dlna/noext", 200, "application/octet-stream", "raw"},
        StaticCase{"Nested", "GET", "/dlna/sub/inner.txt", 200, "text/plain; charset=utf-8", "inner"},
        StaticCase{"Head", "HEAD", "/dlna/AVTransport.xml", 200, "text/xml; charset=\"utf-8\"", ""},
        StaticCase{"Missing", "GET", "/dlna/Missing.xml", 404, "", ""},
        StaticCase{"DirectoryItself", "GET", "/dlna", 404, "", ""},
        StaticCase{"Subdirectory", "GET", "/dlna/sub", 404, "", ""},
        StaticCase{"PlainDotDot", "GET", "/dlna/../secret.txt", 403, "", ""},
        StaticCase{"EncodedDotDot", "GET", "/dlna/%2e%2e/secret.txt", 403, "", ""},
        StaticCase{"DeepEncodedDotDot", "GET", "/dlna/sub/%2E%2E/%2e%2e/secret.txt", 403, "", ""},
        StaticCase{"EncodedSlash", "GET", "/dlna/..%2fsecret.txt", 403, "", ""},
        StaticCase{"EncodedBackslash", "GET", "/dlna/..%5csecret.txt", 403, "", ""},
        StaticCase{"LinkOutside", "GET", "/dlna/link.txt", 403, "", ""},
        StaticCase{"WriteMethod", "POST", "/dlna/AVTransport.xml", 405, "", ""}),
    [](const auto& info) { return info.param.name; });

TEST_F(StaticFilesTest, PrefixMatchesWholeSegmentsOnly) {
  // "/dlnax" does not match the "/dlna" route, so it falls through to the root handler's echo.
  EXPECT_EQ(test::get(url("/dlnax/AVTransport.xml")).body, "GET|dlnax,AVTransport.xml||");
}

// Binding and the port fallback.

// A port below the system's ephemeral range, held by a listening socket of the test.
class HeldPort {
 public:
  HeldPort() {
    // Tries every seventh port from 20000 up to 29999 until one binds and listens. It throws only
    // if none does.
    for (int port = 20000; port < 30000; port += 7) {
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<uint16_t>(port));
      address.sin_addr.s_addr = htonl(INADDR_ANY);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 && ::listen(fd_, 1) == 0) {
        port_ = port;
        return;
      }
      ::close(fd_);
    }
    throw std::runtime_error("no free port to hold");
  }
  ~HeldPort() { release(); }
  // Setting fd_ to -1 makes a second release, and the destructor after an explicit release, close
  // nothing.
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(AutoPortServerBind, FallsBackToASystemPortWhenTheSavedOneIsHeld) {
  HeldPort held;
  // The saved port is taken, so the server logs the bind error and binds a system-chosen port.
  AutoPortServer server("0.0.0.0", held.port());
  server.start();
  const int first = server.bound_port();
  EXPECT_GT(first, 0);
  EXPECT_NE(first, held.port());
  EXPECT_THAT(ConfigEnvironment::log_text(),
              HasSubstr("Error in HTTP server: Address already in use (0.0.0.0:" + std::to_string(held.port()) + ")"));

  // Once fallen back, the server keeps asking the system, even with the saved port free again.
  held.release();
  // Restarting keeps asking the system even though the saved port is free now.
  server.start();
  EXPECT_GT(server.bound_port(), 0);
  EXPECT_NE(server.bound_port(), held.port());
  const int fd = test::connect_local(server.bound_port());
  EXPECT_GE(fd, 0);
  ::close(fd);
}

TEST(AutoPortServerBind, KeepsAFreeSavedPort) {
  HeldPort held;
  const int port = held.port();
  // The port is freed first, so the server should get exactly that port.
  held.release();
  AutoPortServer server("0.0.0.0", port);
  server.start();
  EXPECT_EQ(server.bound_port(), port);
}

TEST(AutoPortServerBind, FailsWhenNoPortCanBeBound) {
  // Binding an address this host does not hold fails with std::system_error. A host name is not
  // accepted as an address and gives std::invalid_argument.
  AutoPortServer foreign_address("203.0.113.77", 0);
  EXPECT_THROW(foreign_address.start(), std::system_error);
  AutoPortServer not_an_address("localhost", 0);
  EXPECT_THROW(not_an_address.start(), std::invalid_argument);
}

// The port is bound before the other subscribers start (they may advertise it), but requests
// are served only after all of them: one that comes early waits in the queue, not refused.
TEST(AutoPortServerBus, BindsFirstServesAfterEveryOtherStartSubscriberAndStopsWithTheBus) {
  auto& bus = bus::global();
  AutoPortServer server("127.0.0.1", 0);
  server.subscribe();  // first to subscribe, so it binds first, yet it must serve last
  int port_during_other_start = 0;
  int early = -1;
  std::string answered_early;
  // The probe subscribes after the server, so the port is already bound when it runs. Its early
  // request must receive nothing within 200 ms, because serving waits until every start subscriber
  // has returned.
  bus.subscribe("start", &port_during_other_start, "probe", [&](const bus::Args&, const bus::Kwargs&) {
    port_during_other_start = server.bound_port();
    early = test::connect_local(port_during_other_start);
    test::send_all(early, "GET /dlna/none HTTP/1.0\r\n\r\n");
    test::wait_for_close(early, std::chrono::milliseconds(200), &answered_early);
    return std::any();
  });
  bus.start();
  const int port = server.bound_port();
  ASSERT_GT(port, 0);
  EXPECT_EQ(port_during_other_start, port);
  EXPECT_EQ(answered_early, "");
  std::string answer;
  // Once bus.start returns, the queued request is answered, and the HTTP/1.0 connection is then
  // closed.
  EXPECT_TRUE(test::wait_for_close(early, std::chrono::seconds(5), &answer));
  EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1."));
  ::close(early);

  // bus.exit stops the server, so the port refuses connections.
  bus.exit();
  EXPECT_EQ(test::connect_local(port), -1);
  // Both subscriptions are removed so later tests find the global bus as it was.
  bus.unsubscribe("start", &port_during_other_start, "probe");
  server.unsubscribe();
}

// Stopping.

TEST_F(HttpServerTest, StopFromInsideARequestDoesNotWaitForItself) {
  // Set by the handler after it has called stop, so the test knows stop returned inside the
  // request.
  std::promise<void> stopped;
  handler->operations["GET"] = {0, 2, [&](const http::Request& request, http::Response& response) {
                                  if (request.segment(0) != "stop") return echo(request, response);
                                  // stop is called on the request's own thread and must not wait
                                  // for that thread to finish.
                                  server->stop();
                                  response.body = "stopping";
                                  stopped.set_value();
                                }};
  const int port = server->bound_port();
  auto request = std::async(std::launch::async, [&] { return test::get(url("/stop")); });
  ASSERT_EQ(stopped.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  request.wait();
  EXPECT_EQ(test::connect_local(port), -1) << "the listening socket must be closed once stop returns";

  // The same object starts again, first joining the old server's workers.
  server->start();
  EXPECT_EQ(test::get(url("/")).body, "GET|||");
}

TEST_F(HttpServerTest, StopFromOutsideWaitsForRequestsInProgress) {
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool release = false;
  handler->operations["GET"] = {0, 0, [&](const http::Request&, http::Response& response) {
                                  // The handler signals `entered` and then blocks until the test
                                  // sets `release`, keeping the request in progress while stop is
                                  // called.
                                  std::unique_lock lock(mutex);
                                  entered = true;
                                  changed.notify_all();
                                  changed.wait(lock, [&] { return release; });
                                  response.body = "late";
                                }};
  auto request = std::async(std::launch::async, [&] { return test::get(url("/")); });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(5), [&] { return entered; }));
  }
  std::atomic<bool> stop_returned = false;
  auto stopping = std::async(std::launch::async, [&] {
    server->stop();
    stop_returned = true;
  });
  // During this 200 ms window stop must still be waiting for the blocked request.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(stop_returned.load());
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  // Once the handler is released, stop returns.
  stopping.wait();
  EXPECT_TRUE(stop_returned.load());
  request.wait();
}

// finish_later: the answer the handler leaves, sent from a thread of its own while the
// request's thread serves the same kept-alive connections' neighbours; stop waits for it.
TEST_F(HttpServerTest, HandlersThatFinishLaterAnswerWhatTheyLeave) {
  std::atomic<bool> release = false;
  // {0, 1}. The root path answers at once. Any one-segment path leaves finish_later, which runs
  // later on another thread. `what` is copied into the lambda because the request is gone by then,
  // and `release` is read by reference.
  handler->operations["GET"] = {0, 1, [&](const http::Request& request, http::Response& response) {
                                  const auto what = request.segment(0).value_or("");
                                  if (what.empty()) {
                                    response.body = "now";
                                    return;
                                  }
                                  // This header survives when finish_later succeeds. The cases
                                  // show it is gone when finish_later throws.
                                  response.set_header("EXT", "");
                                  response.finish_later = [&, what](http::Response& later) {
                                    while (what == "held" && !release) {
                                      std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                    }
                                    if (what == "gone") throw http::Error(412, "no such sid");
                                    if (what == "broken") throw std::runtime_error("late handler exploded");
                                    later.status = 202;
                                    later.body = "later " + what;
                                  };
                                }};
  struct Case {
    const char* path;
    long status;
    std::string body;
    bool ext;
  };
  // An http::Error from finish_later gives its own status, and any other exception gives 500 and a
  // log entry. In both cases the headers set earlier are dropped.
  const std::vector<Case> cases = {
      {"/soon", 202, "later soon", true},
      {"/gone", 412, "", false},
      {"/broken", 500, "", false},
  };
  for (const auto& c : cases) {
    const auto answer = test::get(url(c.path));
    EXPECT_EQ(answer.status, c.status) << c.path;
    if (!c.body.empty()) {
      EXPECT_EQ(answer.body, c.body) << c.path;
    }
    EXPECT_EQ(answer.headers.contains("EXT"), c.ext) << c.path;
  }
  EXPECT_THAT(ConfigEnvironment::log_text(), HasSubstr("late handler exploded"));

  // Several held at once, more than the server's own polling thread: the others are still
  // answered at once, and each held one gets its own answer once released.
  std::vector<std::future<test::HttpAnswer>> held;
  // Three held requests at once, more than the server's own polling thread.
  for (unsigned i = 0; i < 3; ++i) {
    held.push_back(std::async(std::launch::async, [&] { return test::get(url("/held")); }));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // A plain request is still answered while all three are held.
  EXPECT_EQ(test::get(url("/")).body, "now");
  release = true;
  for (auto& h : held) EXPECT_EQ(h.get().body, "later held");

  // Stop waits for a handler still running; its answer may then be cut with the connection,
  // as any answer in flight at stop is.
  release = false;
  // One more held request, in progress when stop is called.
  auto last = std::async(std::launch::async, [&] { return test::get(url("/held")); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::atomic<bool> stop_returned = false;
  auto stopping = std::async(std::launch::async, [&] {
    server->stop();
    stop_returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // stop must not return while the deferred handler is still spinning.
  EXPECT_FALSE(stop_returned.load());
  release = true;
  stopping.wait();
  last.wait();
}

// on_complete: the answer is on the wire before it runs.

TEST_F(HttpServerTest, OnCompleteRunsOnceAfterTheWholeAnswerWasSent) {
  // The pipe lets the test wait for on_complete with poll instead of sleeping.
  int signal_pipe[2];
  ASSERT_EQ(::pipe(signal_pipe), 0);
  // 48 KiB, large enough that sending the answer may take more than one write.
  const std::string big(48 * 1024, 'x');
  std::atomic<int> completions = 0;
  handler->operations["SUBSCRIBE"] = {0, 2, [&](const http::Request&, http::Response& response) {
                                        response.body = big;
                                        // The byte is written before the counter is incremented,
                                        // so the counter may lag the signal.
                                        response.on_complete = [&] {
                                          const char byte = 'c';
                                          [[maybe_unused]] auto n = ::write(signal_pipe[1], &byte, 1);
                                          ++completions;
                                        };
                                      }};
  const int fd = test::connect_local(server->bound_port());
  ASSERT_GE(fd, 0);
  test::send_all(fd, "SUBSCRIBE /AVTransport/event HTTP/1.1\r\nHost: x\r\n\r\n");

  pollfd signalled{signal_pipe[0], POLLIN, 0};
  // poll reports the pipe readable only after on_complete has run, which follows the whole answer
  // being sent.
  ASSERT_EQ(::poll(&signalled, 1, 5000), 1);
  // Everything is in our receive buffer already: read without waiting.
  std::string received;
  char buffer[65536];
  // MSG_DONTWAIT reads what is already buffered and stops at the first empty read instead of
  // blocking.
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT)) > 0;) received.append(buffer, n);
  EXPECT_THAT(received, HasSubstr("HTTP/1.1 200"));
  ASSERT_GE(received.size(), big.size());
  // The tail must be the full body. That shows on_complete ran only after the last byte was sent.
  EXPECT_EQ(received.substr(received.size() - big.size()), big);

  // A second request on the same connection completes on its own.
  char byte;
  // The signal byte is drained, so the next poll waits for a new completion.
  ASSERT_EQ(::read(signal_pipe[0], &byte, 1), 1);
  test::send_all(fd, "SUBSCRIBE /AVTransport/event HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(::poll(&signalled, 1, 5000), 1);
  // eventually keeps checking until the counter reaches 2, covering the lag after the pipe write.
  EXPECT_TRUE(test::eventually([&] { return completions.load() == 2; }));
  ::close(fd);
  ::close(signal_pipe[0]);
  ::close(signal_pipe[1]);
}

// Limits.

class LimitsTest : public HttpServerTest {
 protected:
  void SetUp() override {
    // Limits: bodies up to 1024 bytes, 2 connections per client, 1 s idle timeout, and 8 KiB of
    // header memory.
    ServerLimits limits;
    limits.max_body = 1024;
    limits.connections_per_client = 2;
    limits.idle_timeout = std::chrono::seconds(1);
    limits.max_header_memory = 8 * 1024;
    start(limits);
    // Only the function is replaced. POST keeps its range of zero to three segments.
    handler->operations["POST"].run = [this](const http::Request& request, http::Response& response) {
      ++handled;
      echo(request, response);
    };
  }
  std::atomic<int> handled = 0;
};

TEST_F(LimitsTest, BodiesOverTheLimitAreRefusedBeforeTheHandler) {
  // raw builds a body of exactly `size` bytes. form also totals `size`: form(1025) is "a=" plus
  // 1023 characters, 1025 bytes.
  const auto raw = [](size_t size, bool chunked) {
    return test::HttpCall{.method = "POST", .url = "", .headers = {"Content-Type: text/xml"},
                          .body = std::string(size, 'b'), .chunked = chunked};
  };
  const auto form = [](size_t size) {
    return test::HttpCall{.method = "POST", .url = "", .headers = {kForm}, .body = "a=" + std::string(size - 2, 'f')};
  };
  // A body that grows past the limit while it streams in may instead see the connection end.
  enum Outcome { Accepted, Refused, RefusedOrDropped };
  struct Case {
    const char* name;
    test::HttpCall call;
    Outcome outcome;
  };
  // Exactly 1024 bytes are accepted and 1025 are refused with 413, for both raw and form bodies.
  for (auto c : {Case{"raw at the limit", raw(1024, false), Accepted}, Case{"raw over", raw(1025, false), Refused},
                 Case{"chunked over", raw(4096, true), RefusedOrDropped}, Case{"form over", form(1025), Refused},
                 Case{"form at the limit", form(1024), Accepted}}) {
    SCOPED_TRACE(c.name);
    handled = 0;
    c.call.url = url("/");
    const auto answer = test::perform(c.call);
    // The counter shows that refused bodies never reach the handler.
    EXPECT_EQ(handled.load(), c.outcome == Accepted ? 1 : 0);
    if (c.outcome == RefusedOrDropped) {
      EXPECT_TRUE(answer.status == 413 || answer.status == 0) << answer.status;
    } else {
      EXPECT_EQ(answer.status, c.outcome == Accepted ? 200 : 413) << answer.error;
    }
  }
  // The connection limit is not eaten up by the refused uploads.
  EXPECT_EQ(test::get(url("/")).status, 200);
}

TEST_F(LimitsTest, OversizedHeadersAreRefused) {
  // 16 KiB of header against an 8 KiB limit. The server may answer with an error status or drop
  // the connection, which curl reports as status 0.
  const auto answer = test::perform({.url = url("/"), .headers = {"X-Filler: " + std::string(16 * 1024, 'h')}});
  EXPECT_NE(answer.status, 200);
  EXPECT_TRUE(answer.status == 0 || answer.status >= 400) << answer.status;
}

TEST_F(LimitsTest, OneClientCannotHoldMoreConnectionsThanItsShare) {
  // Two connections use up this client's share of two.
  const int first = test::connect_local(server->bound_port());
  const int second = test::connect_local(server->bound_port());
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  const int third = test::connect_local(server->bound_port());
  ASSERT_GE(third, 0);  // the kernel accepts; the server then drops it
  // With no data buffer, true means the server closed this third connection without sending
  // anything.
  EXPECT_TRUE(test::wait_for_close(third, std::chrono::seconds(3)));
  for (int fd : {first, second, third}) ::close(fd);
  // Freed shares can be used again.
  EXPECT_TRUE(test::eventually([&] { return test::get(url("/")).status == 200; }));
}

TEST_F(LimitsTest, SilentConnectionsAreClosed) {
  const int fd = test::connect_local(server->bound_port());
  ASSERT_GE(fd, 0);
  // The header block is never finished, so only the 1 s idle timeout can end the connection within
  // the 5 s wait.
  test::send_all(fd, "GET / HTTP/1.1\r\n");  // and never the rest
  EXPECT_TRUE(test::wait_for_close(fd, std::chrono::seconds(5)));
  ::close(fd);
}

}  // namespace
