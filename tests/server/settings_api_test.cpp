/*
 * Drives the settings handler over real HTTP: each test starts the bus, serves a TestHandler from
 * an AutoPortServer on a kernel-chosen port, and checks byte-exact answers from the JSON API, the
 * page and its redirects, the host and origin checks, saving of settings and plugin installation.
 * A global ConfigEnvironment supplies the configuration directory and log file for all tests, and
 * tests that rewrite the log close the file log first and reopen it at the end. The desktop side
 * is played by bus subscriptions: app_confirm collects questions and install callbacks, a
 * RecordingBus collects app_notify messages. Handler restarts are counted, not performed.
 */
#include "bus/service_bus.h"
#include "http_client.h"
#include "log/log.h"
#include "protocol/handler.h"
#include "server/http_server.h"
#include "server_fixture.h"
#include "support/recording_bus.h"
#include "utils/setting.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ifaddrs.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace {

namespace fs = std::filesystem;
using server::AutoPortServer;
using test::ConfigEnvironment;
using ::testing::HasSubstr;

// The variable only forces registration at static initialization; gtest owns the environment and
// runs its SetUp before the first test and its TearDown after the last.
[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment(new ConfigEnvironment);

// The settings handler with the restart counted instead of done.
class TestHandler : public protocol::Handler {
 public:
  TestHandler() {
    // restarts has a member initializer, so it is set before this body runs and the lambda copies
    // a live pointer; a restart then only increments the count.
    restart_program = [count = restarts] { ++*count; };
  }
  // Shared, so that it can be read after the handler is gone.
  std::shared_ptr<std::atomic<int>> restarts = std::make_shared<std::atomic<int>>(0);

  // These setters reach base-class members: fetch_plugin replaces how the plugin body is fetched,
  // the limits cap its size and duration, and http_library names the shared library loaded to
  // download.
  void set_fetch(std::function<std::string(const std::string&)> fetch) { fetch_plugin = std::move(fetch); }
  void set_download_limits(std::size_t bytes, std::chrono::seconds time) {
    max_plugin_size = bytes;
    plugin_download_timeout = time;
  }
  void set_http_library(const std::string& file) { http_library = file; }
};

const nlohmann::json kSettings = {
    {"DLNA_FriendlyName", "K\u00fcche \u2013 \u5ba2\u5385 \U0001F3B5"},
    {"ApplicationPort", 5000},
    {"Blocked_Interfaces", {"eth1"}},
};

class SettingsApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Install tests write into these plugin directories and count their files, so leftovers from
    // an earlier test are removed first.
    for (const char* dir : {"renderer", "protocol"}) fs::remove_all(setting_dir() / dir);
    Setting::replace_all(kSettings);
    bus::global().start();
    handler = std::make_shared<TestHandler>();
    server = std::make_unique<AutoPortServer>("0.0.0.0", 0);
    server->set_root_handler(handler);
    server->start();
  }

  void TearDown() override {
    // Subscriptions are removed by this fixture and the names used in confirm_with_desktop and the
    // tests; the server is reset before the handler and the bus exits last, the reverse of SetUp.
    bus::global().unsubscribe("app_confirm", this, "confirm");
    bus::global().unsubscribe("get_plugin_info", this, "plugins");
    bus::global().unsubscribe("get_player_settings", this, "player");
    server.reset();
    handler.reset();
    bus::global().exit();
  }

  // Matches the Origin that the access test treats as same-origin.
  std::string origin() const { return "127.0.0.1:" + std::to_string(server->bound_port()); }
  std::string url(const std::string& path) const { return "http://" + origin() + path; }

  // Sends one url-encoded form field; e.g. post("other", "1") posts other=1.
  test::HttpAnswer post(const std::string& field, const std::string& value) {
    return test::post_form(url("/"), field + "=" + test::url_encode(value));
  }

  // Answers app_confirm and keeps the install callbacks it is given.
  void confirm_with_desktop() {
    // The callback may run off the test thread, hence the lock that the tests also take when
    // reading; argument 0 is the question text and argument 1 the function that installs on
    // consent.
    bus::global().subscribe("app_confirm", this, "confirm", [this](const bus::Args& a, const bus::Kwargs&) {
      std::lock_guard lock(confirm_mutex);
      questions.push_back(bus::arg<std::string>(a, 0));
      installs.push_back(bus::arg<std::function<void()>>(a, 1));
      return std::any();
    });
  }

  std::shared_ptr<TestHandler> handler;
  std::unique_ptr<AutoPortServer> server;
  RecordingBus notifications{{"app_notify"}};
  std::mutex confirm_mutex;
  std::vector<std::string> questions;
  std::vector<std::function<void()>> installs;
};

// Rebuilds the handler's indented code and message answer byte for byte; e.g. code_answer(0,
// "success") gives a brace, then "code": 0 and "message": "success" on lines indented by four
// spaces, then a closing brace. message goes in unescaped, so it must hold no quote or backslash.
std::string code_answer(int code, const std::string& message) {
  return "{\n    \"code\": " + std::to_string(code) + ",\n    \"message\": \"" + message + "\"\n}";
}

// JSON answers, byte for byte.

TEST_F(SettingsApiTest, ApiAnswersAreIndentedOrderedAndAscii) {
  // The subscriber's answer to get_plugin_info is what appears as the plugins array.
  bus::global().subscribe("get_plugin_info", this, "plugins", [](const bus::Args&, const bus::Kwargs&) {
    return std::any(nlohmann::json::array({{{"title", "T\u00e9l\u00e9"}, {"type", "renderer"}}}));
  });
  // Closing the file log keeps the requests below from writing into the log while it is read back;
  // it is reopened at the end.
  logging::close_file_log();
  test::write_file(ConfigEnvironment::log_file(), "Gr\u00fc\u00dfe\nline 2\n");
  const std::string help =
      "{\n    \"api?query=log\": \"get logs of tolvex\",\n    \"api?query=settings\": \"get settings of tolvex\"\n}";
  // Keys come out sorted in launch-param, which echoes the saved settings, while plugin-info keeps
  // platform, version, plugins in that order; all non-ASCII text is escaped, and both /api alone
  // and query=settings answer the help object.
  const struct {
    std::string path;
    std::string json;
  } cases[] = {
      {"/api?query=launch-param",
       "{\n    \"ApplicationPort\": 5000,\n    \"Blocked_Interfaces\": [\n        \"eth1\"\n    ],\n"
       "    \"DLNA_FriendlyName\": \"K\\u00fcche \\u2013 \\u5ba2\\u5385 \\ud83c\\udfb5\"\n}"},
      {"/api?query=log", "{\n    \"logs\": \"Gr\\u00fc\\u00dfe\\nline 2\\n\"\n}"},
      {"/api?query=plugin-info",
       "{\n    \"platform\": \"linux\",\n    \"version\": \"" + Setting::get_version() +
           "\",\n    \"plugins\": [\n        {\n            \"title\": \"T\\u00e9l\\u00e9\",\n"
           "            \"type\": \"renderer\"\n        }\n    ]\n}"},
      {"/api", help},
      {"/api?query=settings", help},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto answer = test::get(url(c.path));
    EXPECT_EQ(answer.status, 200);
    // The Content-Type is compared byte for byte, including its charset: spelling.
    EXPECT_EQ(answer.header("Content-Type"), "application/json;charset:utf-8");
    EXPECT_EQ(answer.body, c.json);
  }
  logging::open_file_log(ConfigEnvironment::log_file().string());
}

TEST_F(SettingsApiTest, PluginInfoWithoutAnyoneToAskListsNoPlugins) {
  // With no get_plugin_info subscriber, plugins is an empty array.
  const auto answer = test::get(url("/api?query=plugin-info"));
  EXPECT_EQ(answer.body, "{\n    \"platform\": \"linux\",\n    \"version\": \"" + Setting::get_version() +
                             "\",\n    \"plugins\": []\n}");
}

TEST_F(SettingsApiTest, InterfacesAnswerListsEveryInterfaceAndWhetherItIsServed) {
  // lo's entry up to its served flag; the loop appends true or false.
  const std::string lo_entry =
      "        {\n            \"name\": \"lo\",\n            \"addresses\": [\n                {\n"
      "                    \"address\": \"127.0.0.1\",\n                    \"netmask\": \"255.0.0.0\"\n"
      "                }\n            ],\n            \"gateway\": false,\n            \"served\": ";
  // First lo is added and not blocked, so it is served; then it is both added and blocked, and the
  // block wins.
  for (const bool added : {true, false}) {
    SCOPED_TRACE(added ? "lo added" : "lo added and blocked");
    Setting::set(SettingProperty::Additional_Interfaces, nlohmann::json::array({"lo"}));
    Setting::set(SettingProperty::Blocked_Interfaces, added ? nlohmann::json::array() : nlohmann::json::array({"lo"}));
    const auto answer = test::get(url("/api?query=interfaces"));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.header("Content-Type"), "application/json;charset:utf-8");
    EXPECT_THAT(answer.body, ::testing::StartsWith("{\n    \"interfaces\": [\n"));
    EXPECT_THAT(answer.body, HasSubstr(lo_entry + (added ? "true" : "false") + "\n        }"));
    // Every listed address must agree with Setting::current_ip: a served interface's pairs are in
    // that set, the others are not.
    const auto served = Setting::current_ip();
    const auto listed = nlohmann::json::parse(answer.body);
    for (const auto& entry : listed["interfaces"]) {
      for (const auto& pair : entry["addresses"]) {
        const AddressPair address{pair["address"], pair["netmask"]};
        EXPECT_EQ(served.count(address), entry["served"] ? 1u : 0u) << entry["name"];
      }
    }
  }
}

TEST_F(SettingsApiTest, PlayerSettingsAnswerPassesOnTheRenderersDescription) {
  // Without a subscriber the answer is an empty settings array.
  EXPECT_EQ(test::get(url("/api?query=player-settings")).body, "{\n    \"settings\": []\n}");

  // ordered_json keeps key, title, default in insertion order, and the answer must show that order
  // rather than a sorted one.
  nlohmann::ordered_json described = nlohmann::ordered_json::array();
  described.push_back({{"key", "PlayerSize"}, {"title", "Gr\u00f6\u00dfe"}, {"default", 1}});
  std::mutex mutex;
  std::any answer = described;
  // The subscriber may run on another thread, so the shared answer is read and replaced under the
  // mutex.
  bus::global().subscribe("get_player_settings", this, "player", [&](const bus::Args&, const bus::Kwargs&) {
    std::lock_guard lock(mutex);
    return answer;
  });
  const auto passed = test::get(url("/api?query=player-settings"));
  EXPECT_EQ(passed.header("Content-Type"), "application/json;charset:utf-8");
  EXPECT_EQ(passed.body,
            "{\n    \"settings\": [\n        {\n            \"key\": \"PlayerSize\",\n"
            "            \"title\": \"Gr\\u00f6\\u00dfe\",\n            \"default\": 1\n        }\n    ]\n}");

  {
    std::lock_guard lock(mutex);
    // An answer that is not a JSON description makes the handler fall back to the empty list.
    answer = std::string("not a description");
  }
  EXPECT_EQ(test::get(url("/api?query=player-settings")).body, "{\n    \"settings\": []\n}");
}

TEST_F(SettingsApiTest, LogWithInvalidUtf8StillAnswersJson) {
  logging::close_file_log();
  // A lone 0xFF and a cut-off three-byte sequence each turn into one U+FFFD in the logs text.
  test::write_file(ConfigEnvironment::log_file(), "bad \xFF byte\ncut \xE2\x82\n");
  const auto answer = test::get(url("/api?query=log"));
  // Parsing without exceptions turns an invalid body into a discarded value, which the assertion
  // reports together with the body.
  const auto parsed = nlohmann::json::parse(answer.body, nullptr, false);
  ASSERT_FALSE(parsed.is_discarded()) << answer.body;
  EXPECT_EQ(parsed["logs"], "bad \uFFFD byte\ncut \uFFFD\n");
  logging::open_file_log(ConfigEnvironment::log_file().string());
}

TEST_F(SettingsApiTest, UnreadableLogAnswersEmptyText) {
  logging::close_file_log();
  // With the file gone the answer still carries a logs field, empty.
  fs::remove(ConfigEnvironment::log_file());
  EXPECT_EQ(test::get(url("/api?query=log")).body, "{\n    \"logs\": \"\"\n}");
  logging::open_file_log(ConfigEnvironment::log_file().string());
}

// The page, redirects and the service state.

TEST_F(SettingsApiTest, PageAtTheRootOtherPathsRedirectThere) {
  // The expected page is the served file read directly; a query on the root still gets the page,
  // and any other path is redirected with 303 to the root.
  const std::string page = test::read_file(XMLPath::SETTING_PAGE());
  ASSERT_THAT(page, HasSubstr("<html"));
  for (const char* path : {"/", "/?page=4"}) {
    SCOPED_TRACE(path);
    const auto answer = test::get(url(path));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.header("Content-Type"), "text/html");
    EXPECT_EQ(answer.body, page);
  }
  for (const char* path : {"/favicon.ico", "/some/deeper/path?x=1"}) {
    SCOPED_TRACE(path);
    const auto answer = test::get(url(path));
    EXPECT_EQ(answer.status, 303);
    EXPECT_EQ(answer.header("Location"), "/");
  }
}

TEST_F(SettingsApiTest, WhileTheServiceIsDownGetAnswers503) {
  // With the bus exited, every path, the page included, answers 503.
  bus::global().exit();
  for (const char* path : {"/", "/api?query=launch-param", "/elsewhere"}) {
    SCOPED_TRACE(path);
    const auto answer = test::get(url(path));
    EXPECT_EQ(answer.status, 503);
    EXPECT_THAT(answer.body, HasSubstr("Server restarting"));
  }
}

// Only this computer may use the page and the API.

// A local IPv4 address that is not loopback, so that a connection to it has a foreign peer.
std::optional<std::string> non_loopback_address() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> found;
  for (auto* entry = list; entry && !found; entry = entry->ifa_next) {
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
    const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    if ((ntohl(address->sin_addr.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN];
    found = ::inet_ntop(AF_INET, &address->sin_addr, text, sizeof(text));
  }
  ::freeifaddrs(list);
  return found;
}

// allowed means both GETs answer 200 and the post is saved and counted as a restart; otherwise all
// three answer 403.
struct AccessCase {
  std::string name;
  std::string host;    // "{port}" stands for the server's port; empty: curl's own Host
  std::string origin;  // empty: none sent
  bool allowed;
};

std::string with_port(std::string text, int port) {
  // Replaces only the first {port}, whose length is 6; e.g. "localhost:{port}" with port 8080
  // becomes "localhost:8080". Each field here holds at most one placeholder.
  if (const auto at = text.find("{port}"); at != std::string::npos) text.replace(at, 6, std::to_string(port));
  return text;
}

TEST_F(SettingsApiTest, PageApiAndPostsAnswerOnlyThisComputer) {
  const AccessCase cases[] = {
      {"loopback address", "", "", true},
      {"localhost", "localhost:{port}", "", true},
      {"localhost in capitals", "LOCALHOST:{port}", "", true},
      {"other loopback address", "127.0.0.2:{port}", "", true},
      {"same origin", "127.0.0.1:{port}", "http://127.0.0.1:{port}", true},
      {"no port", "127.0.0.1", "", false},
      {"other port", "127.0.0.1:1", "", false},
      {"rebound name", "evil.example:{port}", "", false},
      {"lan address", "10.1.2.3:{port}", "", false},
      {"no host", "Host:", "", false},
      {"foreign origin", "127.0.0.1:{port}", "http://evil.example", false},
      {"opaque origin", "127.0.0.1:{port}", "null", false},
      {"other scheme", "127.0.0.1:{port}", "https://127.0.0.1:{port}", false},
      {"other name for the same host", "127.0.0.1:{port}", "http://localhost:{port}", false},
  };
  const int port = server->bound_port();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> headers;
    // "Host:" with no value is passed on as is, which tells curl to send no Host header at all.
    if (c.host == "Host:") {
      headers.push_back("Host:");
    } else if (!c.host.empty()) {
      headers.push_back("Host: " + with_port(c.host, port));
    }
    if (!c.origin.empty()) headers.push_back("Origin: " + with_port(c.origin, port));
    const long expected_get = c.allowed ? 200 : 403;
    EXPECT_EQ(test::get(url("/"), headers).status, expected_get);
    EXPECT_EQ(test::get(url("/api?query=launch-param"), headers).status, expected_get);
    const auto posted = test::post_form(url("/"), "save-launch-param=" + test::url_encode("{\"x\": 1}"), headers);
    EXPECT_EQ(posted.status, expected_get);
    // Each allowed post triggers exactly one restart; the count is reset for the next case.
    EXPECT_EQ(handler->restarts->load(), c.allowed ? 1 : 0);
    *handler->restarts = 0;
  }
  // Allowed posts replaced all settings with {"x": 1}, and refused ones left that in place.
  EXPECT_EQ(Setting::get_all(), nlohmann::json({{"x", 1}}));
}

TEST_F(SettingsApiTest, PeersOnTheNetworkAreRefusedEvenWithALoopbackHost) {
  const auto address = non_loopback_address();
  if (!address) GTEST_SKIP() << "no non-loopback IPv4 address on this machine";
  const int port = server->bound_port();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port);
  const std::string base = "http://" + *address + ":" + std::to_string(port);
  // The client binds to the non-loopback address, so the server sees a foreign peer although the
  // Host header names loopback.
  EXPECT_EQ(test::perform({.url = base + "/", .headers = {host}, .interface = *address}).status, 403);
  EXPECT_EQ(test::perform({.url = base + "/api?query=log", .headers = {host}, .interface = *address}).status, 403);
  const auto posted = test::perform({.method = "POST", .url = base + "/", .headers = {host},
                                     .body = "save-launch-param=%7B%7D", .interface = *address});
  EXPECT_EQ(posted.status, 403);
  EXPECT_EQ(handler->restarts->load(), 0);
  // The redirect gives nothing away and stays open.
  EXPECT_EQ(test::perform({.url = base + "/other", .interface = *address}).status, 303);
}

// Saving the settings.

TEST_F(SettingsApiTest, SaveLaunchParamRefusesAnythingButAnObject) {
  const std::string before = test::read_file(setting_file_path());
  // Arrays, strings, numbers, broken JSON and an empty value all answer code 1 with status 200 and
  // leave the settings, their file and the restart count untouched.
  for (const char* value : {"[1, 2]", "\"text\"", "42", "not json", "{\"a\": ", ""}) {
    SCOPED_TRACE(value);
    const auto answer = post("save-launch-param", value);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, code_answer(1, "json format error"));
  }
  EXPECT_EQ(Setting::get_all(), kSettings);
  EXPECT_EQ(test::read_file(setting_file_path()), before);
  EXPECT_EQ(handler->restarts->load(), 0);
}

TEST_F(SettingsApiTest, SaveLaunchParamReplacesSavesAndRestarts) {
  // An unknown key is kept, not dropped, and the saved file must equal serialize_settings of the
  // whole object.
  const nlohmann::json replacement = {{"DLNA_FriendlyName", "Salon"}, {"ApplicationPort", 5001}, {"Unknown", {1, 2}}};
  const auto answer = post("save-launch-param", replacement.dump());
  EXPECT_EQ(answer.body, code_answer(0, "success"));
  EXPECT_EQ(Setting::get_all(), replacement);
  EXPECT_EQ(test::read_file(setting_file_path()), serialize_settings(replacement));
  EXPECT_EQ(handler->restarts->load(), 1);
}

// The receiver would read a mode it does not know, or an entry that is no address, as "let
// nobody in": such settings are refused before they are saved.
TEST_F(SettingsApiTest, SaveLaunchParamChecksWhoMayCast) {
  // Cast_Access must be everyone, ask or listed, and Cast_Allowed an array, possibly empty, of
  // IPv4 or IPv6 address strings; a bare string, a host name, a network range or a non-string
  // entry is refused.
  const std::vector<std::pair<nlohmann::json, bool>> cases = {
      {{{"Cast_Access", "ask"}, {"Cast_Allowed", {"10.0.0.2", "fe80::1"}}}, true},
      {{{"Cast_Access", "listed"}, {"Cast_Allowed", nlohmann::json::array()}}, true},
      {{{"Cast_Access", "everyone"}}, true},
      {{{"Cast_Access", "sometimes"}}, false},
      {{{"Cast_Access", 1}}, false},
      {{{"Cast_Allowed", "10.0.0.2"}}, false},
      {{{"Cast_Allowed", {"phone.local"}}}, false},
      {{{"Cast_Allowed", {"10.0.0.0/24"}}}, false},
      {{{"Cast_Allowed", {"10.0.0.2", 7}}}, false},
  };
  // Counts accepted cases, each of which restarts once; a refused case is checked only to leave
  // its settings unsaved.
  int restarts = 0;
  for (const auto& [settings, accepted] : cases) {
    SCOPED_TRACE(settings.dump());
    const auto answer = post("save-launch-param", settings.dump());
    if (accepted) {
      EXPECT_EQ(answer.body, code_answer(0, "success"));
      EXPECT_EQ(Setting::get_all(), settings);
      ++restarts;
      continue;
    }
    EXPECT_EQ(answer.body,
              code_answer(1, "Who may cast: choose everyone, ask or listed, and list IPv4 or IPv6 addresses"));
    EXPECT_NE(Setting::get_all(), settings);
  }
  EXPECT_EQ(handler->restarts->load(), restarts);
}

TEST_F(SettingsApiTest, PostWithoutKnownFieldsSucceedsAndChangesNothing) {
  // An unknown field is answered with success yet changes nothing and restarts nothing.
  EXPECT_EQ(post("other", "1").body, code_answer(0, "success"));
  EXPECT_EQ(Setting::get_all(), kSettings);
  EXPECT_EQ(handler->restarts->load(), 0);
}

// Installing a plugin.

TEST_F(SettingsApiTest, InstallPluginRefusesMalformedRequestsWithoutAsking) {
  confirm_with_desktop();
  // Each case fails before any question or notification: not an object, a url missing or not a
  // string, a type that is not a string or not one of the accepted ones, a last path segment that
  // is no plain file name, or a scheme other than http and https.
  const struct {
    const char* field;
    const char* message;
  } cases[] = {
      {"not json", "json format error"},
      {"[\"http://host/p.py\"]", "json format error"},
      {"{}", "json format error"},
      {"{\"url\": 5}", "json format error"},
      {"{\"url\": \"http://host/p.py\", \"type\": 1}", "json format error"},
      {"{\"url\": \"http://host/plugins/\"}", "json format error"},
      {"{\"url\": \"http://host/..\"}", "json format error"},
      {"{\"url\": \"http://host/.\"}", "json format error"},
      {"{\"url\": \"http://host/a\\\\b.py\"}", "json format error"},
      {"{\"url\": \"http://host/a\\u0000.py\"}", "json format error"},
      {"{\"url\": \"http://host/p.py\", \"type\": \"../renderer\"}", "json format error"},
      {"{\"url\": \"http://host/p.py\", \"type\": \"theme\"}", "json format error"},
      {"{\"url\": \"file:///etc/passwd\"}", "Only http and https plugin URLs are accepted"},
      {"{\"url\": \"ftp://host/p.py\"}", "Only http and https plugin URLs are accepted"},
      {"{\"url\": \"p.py\"}", "Only http and https plugin URLs are accepted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    EXPECT_EQ(post("install-plugin", c.field).body, code_answer(1, c.message));
  }
  EXPECT_TRUE(questions.empty());
  EXPECT_TRUE(notifications.calls().empty());
}

TEST_F(SettingsApiTest, InstallPluginWithNobodyToConfirmDownloadsNothing) {
  // Without an app_confirm subscriber the request is refused before fetch runs, so nothing is
  // downloaded or written.
  std::atomic<int> fetches = 0;
  handler->set_fetch([&](const std::string&) {
    ++fetches;
    return std::string("plugin");
  });
  const auto answer = post("install-plugin", R"({"url": "http://127.0.0.1:9/p.py"})");
  EXPECT_EQ(answer.body, code_answer(1, "Installing a plugin needs the user's approval at the desktop"));
  EXPECT_EQ(fetches.load(), 0);
  EXPECT_FALSE(fs::exists(setting_dir() / "renderer" / "p.py"));
}

// A plugin file served over HTTP by a second server.
class PluginSource {
 public:
  // Serves good.py (11 bytes) and big.py (4096 bytes) under /files; on the root handler, /to-file
  // redirects to a file: URL and /slow blocks until the destructor releases it.
  PluginSource() : server_("127.0.0.1", 0) {
    test::write_file(files_.path() / "good.py", "# a plugin\n");
    test::write_file(files_.path() / "big.py", std::string(4096, 'x'));
    server_.add_static_route("/files", files_.path());
    auto handler = std::make_shared<test::TableHandler>();
    handler->operations["GET"] = {1, 1, [this](const http::Request& request, http::Response& response) {
                                    if (request.segment(0) == "to-file") response.redirect("file:///etc/hostname", 302);
                                    if (request.segment(0) == "slow") {
                                      std::unique_lock lock(mutex_);
                                      released_.wait(lock, [this] { return release_; });
                                    }
                                  }};
    server_.set_root_handler(handler);
    server_.start();
  }
  // Sets release_ and wakes every /slow request blocked in the root handler.
  ~PluginSource() {
    {
      std::lock_guard lock(mutex_);
      release_ = true;
    }
    released_.notify_all();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_.bound_port()) + path;
  }

 private:
  test::TempDir files_;
  AutoPortServer server_;
  std::mutex mutex_;
  std::condition_variable released_;
  bool release_ = false;
};

// The files in a plugin directory, by name, each with its mode.
std::map<std::string, unsigned> files_in(const fs::path& dir) {
  std::map<std::string, unsigned> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    files[entry.path().filename().string()] = static_cast<unsigned>(entry.status().permissions());
  }
  return files;
}

TEST_F(SettingsApiTest, InstallDownloadsFirstAsksWithSizeAndDigestAndInstallsOnConsent) {
  PluginSource source;
  confirm_with_desktop();
  const std::string plugin_url = source.url("/files/good.py");
  // The type field picks the protocol directory, and an older good.py there must survive until
  // consent.
  const fs::path destination = setting_dir() / "protocol" / "good.py";
  test::write_file(destination, "OLD");
  const auto answer = post("install-plugin", R"({"url": ")" + plugin_url + R"(", "type": "protocol"})");
  EXPECT_EQ(answer.body, code_answer(0, "success"));
  ASSERT_TRUE(test::eventually([&] {
    std::lock_guard lock(confirm_mutex);
    return installs.size() == 1;
  }));

  // "# a plugin\n": 11 bytes.
  EXPECT_THAT(questions[0], HasSubstr("From: " + plugin_url));
  EXPECT_THAT(questions[0], HasSubstr("To: " + destination.string()));
  EXPECT_THAT(questions[0], HasSubstr("Size: 11 bytes"));
  EXPECT_THAT(questions[0], HasSubstr("SHA-256: 6678ddaf915c148930b745f215679fd247c90298ab0c3d8c56766841b7180eab"));
  // Until the user agrees, the download waits in a file only the user can read.
  auto waiting = files_in(destination.parent_path());
  // Two files: the untouched old good.py and the pending download.
  ASSERT_EQ(waiting.size(), 2u);
  EXPECT_EQ(test::read_file(destination), "OLD");
  for (const auto& [name, mode] : waiting) {
    if (name != "good.py") {
      EXPECT_EQ(mode, 0600u) << name;
    }
  }
  EXPECT_EQ(handler->restarts->load(), 0);

  // Consent puts the download in place of the old file, leaving only good.py with the download's
  // 0600 mode, and restarts once.
  installs[0]();
  EXPECT_EQ(test::read_file(destination), "# a plugin\n");
  EXPECT_EQ(files_in(destination.parent_path()), (std::map<std::string, unsigned>{{"good.py", 0600u}}));
  EXPECT_EQ(handler->restarts->load(), 1);
  // A second call of the same callback is ignored.
  installs[0]();
  EXPECT_EQ(handler->restarts->load(), 1) << "one consent installs once";
  EXPECT_EQ(notifications.texts(), (std::vector<std::string>{"app_notify INFO, installing plugin..."}));
}

TEST_F(SettingsApiTest, ADeclinedDownloadIsRemovedAndTheNextMayStart) {
  PluginSource source;
  confirm_with_desktop();
  const std::string request = R"({"url": ")" + source.url("/files/good.py") + R"("})";
  ASSERT_EQ(post("install-plugin", request).body, code_answer(0, "success"));
  ASSERT_TRUE(test::eventually([&] {
    std::lock_guard lock(confirm_mutex);
    return installs.size() == 1;
  }));
  // While the question is open, no second installation starts.
  EXPECT_EQ(post("install-plugin", request).body, code_answer(1, "Downloading other plugin now"));

  {
    std::lock_guard lock(confirm_mutex);
    installs.clear();  // the desktop dropped the question: declined, or closed unanswered
  }
  // Dropping the last copy of the callback counts as a refusal: the pending file in the default
  // renderer directory is removed and nothing restarts.
  EXPECT_EQ(files_in(setting_dir() / "renderer"), (std::map<std::string, unsigned>{}));
  EXPECT_EQ(handler->restarts->load(), 0);
  // With the first installation over, the same request is accepted again.
  EXPECT_EQ(post("install-plugin", request).body, code_answer(0, "success"));
  ASSERT_TRUE(test::eventually([&] {
    std::lock_guard lock(confirm_mutex);
    return installs.size() == 1;
  }));
}

TEST_F(SettingsApiTest, OneDownloadAtATime) {
  confirm_with_desktop();
  // Shared with the fetch, which the handler keeps: the last download may still be ending when
  // the test body returns.
  struct Slow {
    std::mutex mutex;
    std::condition_variable changed;
    bool fetching = false;
    bool release = false;
    std::atomic<int> fetches = 0;
  };
  auto slow = std::make_shared<Slow>();
  // The fetch marks itself started and then blocks until the test sets release, holding the first
  // download open.
  handler->set_fetch([slow](const std::string&) {
    ++slow->fetches;
    std::unique_lock lock(slow->mutex);
    slow->fetching = true;
    slow->changed.notify_all();
    slow->changed.wait(lock, [&] { return slow->release; });
    return std::string("slow plugin");
  });
  const std::string request = R"({"url": "http://127.0.0.1:9/slow.so"})";
  ASSERT_EQ(post("install-plugin", request).body, code_answer(0, "success"));
  {
    std::unique_lock lock(slow->mutex);
    // Waits, for at most five seconds, until the first fetch is running, so the second request
    // certainly meets it.
    ASSERT_TRUE(slow->changed.wait_for(lock, std::chrono::seconds(5), [&] { return slow->fetching; }));
  }
  EXPECT_EQ(post("install-plugin", request).body, code_answer(1, "Downloading other plugin now"));
  {
    std::lock_guard lock(slow->mutex);
    slow->release = true;
  }
  slow->changed.notify_all();
  ASSERT_TRUE(test::eventually([&] {
    std::lock_guard lock(confirm_mutex);
    return installs.size() == 1;
  }));
  installs[0]();
  EXPECT_EQ(handler->restarts->load(), 1);
  EXPECT_EQ(slow->fetches.load(), 1);
  // The refused second request reaches the desktop as an ERROR after the first request's INFO.
  EXPECT_EQ(notifications.texts(), (std::vector<std::string>{"app_notify INFO, installing plugin...",
                                                              "app_notify ERROR, Downloading other plugin now"}));
  // Once over, the next installation may start.
  EXPECT_EQ(post("install-plugin", request).body, code_answer(0, "success"));
}

TEST_F(SettingsApiTest, FailedDownloadsKeepTheEarlierFileAndAskNothing) {
  PluginSource source;
  confirm_with_desktop();
  // 1024 bytes and one second: big.py's 4096 bytes and the never-ending /slow both exceed them.
  handler->set_download_limits(1024, std::chrono::seconds(1));
  const fs::path destination = setting_dir() / "renderer" / "plugin.py";
  const struct {
    const char* name;
    std::string url;
  } cases[] = {
      {"refused connection", "http://127.0.0.1:9/plugin.py"},
      {"larger than allowed", source.url("/files/big.py")},
      {"too slow", source.url("/slow")},
      {"redirect out of the web", source.url("/to-file")},
      {"an error page instead of the file", source.url("/files/missing.py")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_file(destination, "OLD");
    ::testing::internal::CaptureStderr();
    // download_plugin is called on this thread; each failure must log to stderr, keep OLD in place
    // and leave no second file behind.
    handler->download_plugin(destination.string(), c.url);
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("download plugin error: "));
    EXPECT_EQ(test::read_file(destination), "OLD");
    EXPECT_EQ(files_in(destination.parent_path()).size(), 1u);
  }
  EXPECT_TRUE(questions.empty());
  EXPECT_EQ(handler->restarts->load(), 0);
  EXPECT_EQ(notifications.calls().size(), std::size(cases)) << "each failure is told";
}

TEST_F(SettingsApiTest, WithoutLibcurlADownloadSaysSoAndTheServiceGoesOn) {
  PluginSource source;
  confirm_with_desktop();
  // A library name that cannot be loaded makes the download fail before anything is fetched or
  // asked.
  handler->set_http_library("libtolvex-no-such-curl.so.4");
  const std::string request = R"({"url": ")" + source.url("/files/good.py") + R"("})";
  ASSERT_EQ(post("install-plugin", request).body, code_answer(0, "success"));
  const auto told = [&] {
    for (const auto& text : notifications.texts()) {
      if (text.find("app_notify ERROR, download plugin error: cannot load libtolvex-no-such-curl.so.4") == 0) return true;
    }
    return false;
  };
  ASSERT_TRUE(test::eventually(told)) << ::testing::PrintToString(notifications.texts());
  EXPECT_TRUE(questions.empty());
  // The failure is only notified; the page still answers.
  EXPECT_EQ(test::get(url("/")).status, 200);

  // Nothing is left half-done: with libcurl there, the next installation goes ahead.
  handler->set_http_library("libcurl.so.4");
  // Retried, since the failed installation may still be finishing when the next request arrives.
  ASSERT_TRUE(test::eventually([&] { return post("install-plugin", request).body == code_answer(0, "success"); }));
  EXPECT_TRUE(test::eventually([&] {
    std::lock_guard lock(confirm_mutex);
    return questions.size() == 1;
  }));
}

TEST_F(SettingsApiTest, DroppingTheHandlerCutsADownloadShortWithoutRestart) {
  PluginSource source;  // its slow file never finishes while the handler lives
  confirm_with_desktop();
  // A 60-second limit, so only dropping the handler, not the limit, can end the download within
  // the 30 seconds checked below.
  handler->set_download_limits(1024, std::chrono::seconds(60));
  ASSERT_EQ(post("install-plugin", R"({"url": ")" + source.url("/slow") + R"("})").body, code_answer(0, "success"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the transfer begin
  const auto restarts = handler->restarts;
  // The server lets go of the handler first, so that reset() below can release it while the
  // transfer is still running.
  server->set_root_handler(nullptr);
  const auto before = std::chrono::steady_clock::now();
  handler.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(30)) << "waited for the time limit";
  EXPECT_EQ(restarts->load(), 0);
}

}  // namespace
