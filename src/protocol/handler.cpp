/*
 * Serves the settings page and its API, saves new launch settings and restarts, and installs
 * downloaded plugins after the user agrees. GET and POST are the two registered operations, and
 * each checks that the request comes from this computer before it touches any settings. An install
 * runs on one background download thread. The body is fetched with libcurl under size, time and
 * cancel limits, then written to a private temporary file. That file is wrapped in a
 * PendingPlugin, whose install callback travels with the app_confirm question. The busy flag in
 * installing_ admits one install at a time, and the callbacks hold their own copy of installing_.
 */
#include "protocol/handler.h"

#include "bus/bus_helpers.h"
#include "bus/service_bus.h"
#include "log/log.h"
#include "log/thread_name.h"
#include "protocol/cast_access.h"
#include "protocol/protocol.h"
#include "protocol/settings_answers.h"
#include "utils/bounded_json.h"
#include "utils/curl_library.h"
#include "utils/digest.h"
#include "utils/platform.h"
#include "utils/setting.h"
#include "utils/text.h"
#include "utils/url.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <system_error>

namespace protocol {
namespace {

namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;

auto logger() { return logging::get("Protocol"); }

const char* const kBusy = "Downloading other plugin now";
const char* const kFormatError = "json format error";
const char* const kSaveFailed = "The settings could not be saved";
const char* const kCastSettings = "Who may cast: choose everyone, ask or listed, and list IPv4 or IPv6 addresses";

// The cast access keys as the receiver reads them: a mode it knows and a list of addresses.
bool valid_cast_settings(const nlohmann::json& settings) {
  // Both keys are optional and only those present are checked, so settings without them pass.
  if (const auto mode = settings.find("Cast_Access"); mode != settings.end()) {
    if (!mode->is_string() || !cast_mode(mode->get<std::string>())) return false;
  }
  if (const auto list = settings.find("Cast_Allowed"); list != settings.end()) {
    if (!list->is_array()) return false;
    for (const auto& entry : *list) {
      if (!entry.is_string() || !canonical_address(entry.get<std::string>())) return false;
    }
  }
  return true;
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// 4-space indent, ASCII only ("\u" escapes); bytes that are not UTF-8 become U+FFFD.
template <class Json>
std::string json_text(const Json& value) {
  return value.dump(4, ' ', true, nlohmann::json::error_handler_t::replace);
}

void answer_json(http::Response& response, const std::string& text) {
  response.set_header("Content-Type", "application/json;charset:utf-8");
  response.body = text;
}

void answer_code(http::Response& response, int code, const std::string& message) {
  ordered_json answer;
  answer["code"] = code;
  answer["message"] = message;
  answer_json(response, json_text(answer));
}

bool is_loopback_ipv4(const std::string& text) {
  in_addr address{};
  return ::inet_pton(AF_INET, text.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

// "host[:port]" of a Host header; the port defaults to 80.
std::optional<std::pair<std::string, int>> split_authority(const std::string& authority) {
  std::string host = authority;
  std::string port_text;
  // Only a colon after the last ']' splits off a port. "[::1]:8080" gives "[::1]" and 8080, while
  // a bare "[::1]" keeps its colons and gets port 80.
  const auto close = authority.rfind(']');
  const auto colon = authority.rfind(':');
  if (colon != std::string::npos && (close == std::string::npos || colon > close)) {
    host = authority.substr(0, colon);
    port_text = authority.substr(colon + 1);
    // At most five digits keeps stoi in range. A value such as 99999 still parses, and then fails
    // the port comparison whenever the local port is known.
    if (port_text.empty() || port_text.size() > 5 || port_text.find_first_not_of("0123456789") != std::string::npos) {
      return std::nullopt;
    }
  }
  return std::pair(lower(host), port_text.empty() ? 80 : std::stoi(port_text));
}

// The settings page and API change the settings, restart the program and download code, so
// only this computer may use them: a loopback peer that names a loopback host (which defeats
// DNS rebinding) and, from a browser, our own origin (which defeats cross-site requests).
bool is_local_request(const http::Request& request) {
  if (!is_loopback_ipv4(request.peer_address)) return false;
  const auto host = request.header("Host");
  if (!host) return false;
  const auto authority = split_authority(*host);
  if (!authority) return false;
  const auto& [name, port] = *authority;
  // Only localhost, [::1] or a 127.x.x.x literal is accepted. Any other name is refused, even one
  // that resolves to this machine.
  if (name != "localhost" && name != "[::1]" && !is_loopback_ipv4(name)) return false;
  // A local_port of 0 skips the port comparison.
  if (request.local_port != 0 && port != request.local_port) return false;
  const auto origin = request.header("Origin");
  return !origin || lower(*origin) == "http://" + lower(*host);
}

void require_local(const http::Request& request) {
  if (!is_local_request(request)) {
    logger()->warn("Refused settings request from {} for {} {}", request.peer_address, request.method, request.path);
    throw http::Error(403, "The settings are open to this computer only.");
  }
}

void notify(const std::string& title, const std::string& message) {
  bus::global().publish("app_notify", bus::args(title, message));
}

bool is_web_url(const std::string& url) {
  const auto scheme = utils::url_scheme(url);
  return scheme == "http" || scheme == "https";
}

struct Transfer {
  std::string body;
  std::size_t limit;
  bool too_large = false;
  const std::atomic<bool>* cancelled;
};

// Returning 0, fewer bytes than were offered, makes curl end the transfer with an error. too_large
// lets fetch_over_http tell that case apart.
size_t take_body(char* data, size_t size, size_t count, void* out) {
  auto& transfer = *static_cast<Transfer*>(out);
  const size_t n = size * count;
  // The check comes before the append, so the body never grows beyond limit.
  if (transfer.body.size() + n > transfer.limit) {
    transfer.too_large = true;
    return 0;
  }
  transfer.body.append(data, n);
  return n;
}

int check_cancel(void* transfer, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A nonzero return aborts the transfer, so setting closing_ cuts a running download short.
  return static_cast<Transfer*>(transfer)->cancelled->load() ? 1 : 0;
}

// A downloaded plugin waiting for the user's answer, in a private file beside its destination.
// Installed on consent; when the question is gone unanswered (the last copy of its callback
// dropped), the file is removed. Either way the next installation may then start.
class PendingPlugin {
 public:
  PendingPlugin(fs::path file, fs::path destination, std::function<void()> done)
      : file_(std::move(file)), destination_(std::move(destination)), done_(std::move(done)) {}
  ~PendingPlugin() {
    if (!installed_) {
      std::error_code ignored;
      // The error_code overload of remove does not throw, which matters in a destructor.
      fs::remove(file_, ignored);
      logger()->info("Plugin {} not installed", destination_.string());
      done_();
    }
  }
  PendingPlugin(const PendingPlugin&) = delete;
  PendingPlugin& operator=(const PendingPlugin&) = delete;

  // Moves the file into place; false when it was installed already.
  bool install() {
    std::lock_guard lock(mutex_);
    // The mutex and flag turn a second call into a no-op that returns false.
    if (installed_) return false;
    // If rename throws, installed_ stays false. The destructor then removes the file and calls
    // done_, and the install callback logs the error.
    fs::rename(file_, destination_);
    installed_ = true;
    logger()->info("Plugin installed as {}", destination_.string());
    done_();
    return true;
  }

 private:
  std::mutex mutex_;
  const fs::path file_;
  const fs::path destination_;
  const std::function<void()> done_;
  bool installed_ = false;
};

}  // namespace

Handler::Handler()
    : restart_program([] { Setting::restart(); }),
      fetch_plugin([this](const std::string& url) { return fetch_over_http(url); }),
      setting_page(utils::read_file(XMLPath::SETTING_PAGE())) {
  constexpr auto any = std::numeric_limits<size_t>::max();
  add_operation("GET", {0, any, [this](const http::Request& rq, http::Response& rs) { GET(rq, rs); }});
  add_operation("POST", {0, any, [this](const http::Request& rq, http::Response& rs) { POST(rq, rs); }});
}

Handler::~Handler() {
  // closing_ is set first: check_cancel then aborts a running download, and download_plugin skips
  // its notify and question. The thread is taken out under the lock and joined outside it.
  closing_ = true;
  std::thread download;
  {
    std::lock_guard lock(download_thread_mutex_);
    download = std::move(download_thread_);
  }
  if (download.joinable()) download.join();
}

const http::Operation* Handler::operation(std::string_view method) const {
  auto it = operations_.find(method);
  return it == operations_.end() ? nullptr : &it->second;
}

void Handler::add_operation(const std::string& method, http::Operation operation) {
  operations_[method] = std::move(operation);
}

std::shared_ptr<Protocol> Handler::protocol() const {
  // Asks the bus for the current protocol. When none answers, a default Protocol is returned so
  // callers still get an object.
  if (auto current = bus::last_answer<std::shared_ptr<Protocol>>("get_protocol")) return current;
  logger()->error("Unable to find an available protocol.");
  return std::make_shared<Protocol>();
}

void Handler::GET(const http::Request& request, http::Response& response) {
  // This check comes before the locality test, so any peer can learn that the service is
  // restarting.
  if (!Setting::is_service_running()) throw http::Error(503, "Server restarting");
  const auto param = request.segment(0);
  // Only "/" and "/api" are served. Any other first segment is redirected to "/" without a
  // locality check.
  if (param == "api") {
    require_local(request);
    answer_api(request, response);
  } else if (param) {
    response.redirect("/");
  } else {
    require_local(request);
    response.body = utils::read_file(XMLPath::SETTING_PAGE());
    response.set_header("Content-Type", "text/html");
  }
}

void Handler::answer_api(const http::Request& request, http::Response& response) const {
  // A missing query becomes "", which falls through to the help answer.
  const auto query = request.param("query").value_or("");
  if (query == "log") {
    ordered_json answer;
    answer["logs"] = logging::read_file_log_tail((setting_dir() / "tolvex.log").string());
    answer_json(response, json_text(answer));
  } else if (query == "launch-param") {
    answer_json(response, json_text(Setting::get_all()));
  } else if (query == "plugin-info") {
    ordered_json answer;
    answer["platform"] = std::string(utils::platform_id(utils::current_platform()));
    answer["version"] = Setting::get_version();
    const auto plugins = bus_publish("get_plugin_info", nlohmann::json::array());
    // The plugin list may arrive as either JSON flavour. Plain json is reparsed from its text into
    // ordered_json, and any other type is logged and gives an empty list.
    if (const auto* list = std::any_cast<nlohmann::json>(&plugins)) {
      answer["plugins"] = ordered_json::parse(list->dump());
    } else if (const auto* ordered = std::any_cast<ordered_json>(&plugins)) {
      answer["plugins"] = *ordered;
    } else {
      logger()->error("get_plugin_info answered {}", bus::type_name(plugins.type()));
      answer["plugins"] = ordered_json::array();
    }
    answer_json(response, json_text(answer));
  } else if (query == "interfaces") {
    answer_json(response, json_text(interfaces_answer()));
  } else if (query == "player-settings") {
    answer_json(response, json_text(player_settings_answer()));
  } else {
    ordered_json answer;
    answer["api?query=log"] = "get logs of tolvex";
    answer["api?query=settings"] = "get settings of tolvex";
    answer_json(response, json_text(answer));
  }
}

void Handler::POST(const http::Request& request, http::Response& response) {
  require_local(request);
  // Checks run in order: the field parses within bounds, is an object, has valid cast keys, and is
  // saved. Each failure answers code 1 with its own message, and nothing restarts.
  if (const auto field = request.param("save-launch-param")) {
    nlohmann::json settings;
    try {
      settings = utils::parse_bounded_json(*field);
    } catch (const std::exception& e) {
      logger()->warn("save-launch-param refused: {}", e.what());
      return answer_code(response, 1, kFormatError);
    }
    if (!settings.is_object()) return answer_code(response, 1, kFormatError);
    if (!valid_cast_settings(settings)) return answer_code(response, 1, kCastSettings);
    // The program restarts to apply the settings; with the file unchanged it would start on the old ones.
    if (!Setting::replace_all(settings)) return answer_code(response, 1, kSaveFailed);
    logger()->info("New settings saved; restarting");
    restart_program();
    return answer_code(response, 0, "success");
  }
  if (const auto field = request.param("install-plugin")) return install_plugin(*field, response);
  // Any other fields are only logged, and the answer is still success.
  for (const auto& [name, value] : request.params) logger()->info("POST field {}: {}", name, value);
  answer_code(response, 0, "success");
}

void Handler::install_plugin(const std::string& field, http::Response& response) {
  const auto busy = [this] {
    std::lock_guard lock(installing_->mutex);
    return installing_->busy;
  };
  // This early check only spares the parsing. The slot is reserved under the lock below, where a
  // request that slipped past here in the meantime is caught.
  if (busy()) {
    notify("ERROR", kBusy);
    return answer_code(response, 1, kBusy);
  }
  const auto request = nlohmann::json::parse(field, nullptr, false);
  if (request.is_discarded() || !request.is_object()) return answer_code(response, 1, kFormatError);
  const auto url_value = request.value("url", nlohmann::json(""));
  const auto type_value = request.value("type", nlohmann::json("renderer"));
  if (!url_value.is_string() || !type_value.is_string()) return answer_code(response, 1, kFormatError);
  const auto url = url_value.get<std::string>();
  const auto type = type_value.get<std::string>();
  const auto name = url.substr(url.rfind('/') + 1);
  // Refusing ".", "..", slashes, backslashes and NUL keeps the file directly inside
  // setting_dir()/type.
  if ((type != "renderer" && type != "protocol") || name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string("/\\\0", 3)) != std::string::npos) {
    return answer_code(response, 1, kFormatError);
  }
  if (!is_web_url(url)) return answer_code(response, 1, "Only http and https plugin URLs are accepted");
  // Plugin code runs with the user's rights: nothing is fetched unless somebody at the desktop
  // can be asked.
  if (!bus::global().has_subscribers("app_confirm")) {
    return answer_code(response, 1, "Installing a plugin needs the user's approval at the desktop");
  }
  {
    std::lock_guard lock(installing_->mutex);
    if (installing_->busy) {
      notify("ERROR", kBusy);
      return answer_code(response, 1, kBusy);
    }
    installing_->busy = true;
  }
  notify("INFO", "installing plugin...");
  std::thread previous;
  {
    std::lock_guard lock(download_thread_mutex_);
    previous = std::move(download_thread_);
  }
  // The previous thread is joined before assigning, because assigning to a std::thread that is
  // still joinable calls std::terminate.
  if (previous.joinable()) previous.join();
  // The lock stays held while the new thread is stored, so the destructor finds either no thread
  // or this one.
  std::lock_guard lock(download_thread_mutex_);
  download_thread_ = std::thread([this, path = (setting_dir() / type / name).string(), url] {
    logging::set_thread_name("PLUGIN_DOWNLOAD");
    download_plugin(path, url);
  });
  answer_code(response, 0, "success");
}

void Handler::download_plugin(const std::string& path, const std::string& url) {
  // finished keeps its own copy of installing_, so the busy flag can be cleared from whichever
  // thread drops the PendingPlugin.
  const auto installing = installing_;
  const auto finished = [installing] {
    std::lock_guard lock(installing->mutex);
    installing->busy = false;
  };
  const fs::path destination = path;
  std::shared_ptr<PendingPlugin> pending;
  std::string question;
  try {
    const std::string body = fetch_plugin(url);
    const auto file = utils::write_private_temp_file(destination.parent_path(), destination.filename().string(), body);
    // From here on, PendingPlugin clears busy, either on install or when its last owner is
    // dropped.
    pending = std::make_shared<PendingPlugin>(file, destination, finished);
    question = "Install the plugin " + destination.filename().string() + "?\n\nFrom: " + url +
               "\nTo: " + destination.string() + "\nSize: " + std::to_string(body.size()) +
               " bytes\nSHA-256: " + utils::sha256_hex(body) +
               "\n\nA plugin runs with your rights. Install it only if you trust where it comes from.";
  } catch (const std::exception& e) {
    logger()->error("download plugin error: {}", e.what());
    if (!closing_) notify("ERROR", std::string("download plugin error: ") + e.what());
    // A failed download clears busy at once, since no PendingPlugin exists to do it.
    finished();
    return;
  }
  // Returning here drops pending, whose destructor removes the file and clears busy.
  if (closing_) return;
  // The callback owns the PendingPlugin but holds only a weak handle to the handler. An answer
  // that arrives after the handler is gone still installs the file, but restarts nothing.
  std::function<void()> install = [pending, weak = weak_from_this()] {
    try {
      // A repeated answer finds the plugin already installed and does nothing.
      if (!pending->install()) return;
    } catch (const std::exception& e) {
      logger()->error("Cannot install the plugin: {}", e.what());
      return;
    }
    auto self = weak.lock();
    if (!self) return;
    try {
      self->restart_program();
    } catch (const std::exception& e) {
      logger()->error("Cannot restart after installing the plugin: {}", e.what());
    }
  };
  pending.reset();  // from now on the question owns it
  bus::global().publish("app_confirm", bus::args(question, std::move(install)));
}

std::string Handler::fetch_over_http(const std::string& url) const {
  const auto& lib = utils::curl_library(http_library);
  // The easy handle is released through the same library's cleanup, whatever way this function
  // exits.
  std::unique_ptr<CURL, void (*)(CURL*)> curl(lib.easy_init(), lib.easy_cleanup);
  if (!curl) throw std::runtime_error("cannot start a download");
  Transfer transfer{{}, max_plugin_size, false, &closing_};
  char error[CURL_ERROR_SIZE] = {};
  const auto timeout_ms = std::chrono::duration_cast<std::chrono::milliseconds>(plugin_download_timeout).count();
  lib.easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  lib.easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  lib.easy_setopt(curl.get(), CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  lib.easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
  lib.easy_setopt(curl.get(), CURLOPT_MAXREDIRS, 10L);
  lib.easy_setopt(curl.get(), CURLOPT_PROXY, "");  // never a proxy from the environment
  // An error page is no plugin: it must not replace a working plugin file of that name.
  lib.easy_setopt(curl.get(), CURLOPT_FAILONERROR, 1L);
  lib.easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  // The connect wait is the overall timeout capped at 15000 ms. A 60 s timeout gives 15000, and a
  // 5 s timeout gives 5000.
  lib.easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT_MS, std::min<long>(static_cast<long>(timeout_ms), 15000L));
  lib.easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_ms));
  // The size limit is enforced twice: curl refuses a declared length above it, and take_body stops
  // a body that declared none.
  lib.easy_setopt(curl.get(), CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_plugin_size));
  lib.easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &take_body);
  lib.easy_setopt(curl.get(), CURLOPT_WRITEDATA, &transfer);
  // Progress must be switched on, or curl never calls the xferinfo callback that checks for
  // cancellation.
  lib.easy_setopt(curl.get(), CURLOPT_NOPROGRESS, 0L);
  lib.easy_setopt(curl.get(), CURLOPT_XFERINFOFUNCTION, &check_cancel);
  lib.easy_setopt(curl.get(), CURLOPT_XFERINFODATA, &transfer);
  lib.easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, error);
  const std::string agent = "Tolvex/" + Setting::get_version();
  lib.easy_setopt(curl.get(), CURLOPT_USERAGENT, agent.c_str());
  const CURLcode code = lib.easy_perform(curl.get());
  // Size failures are reported first, since an aborted write otherwise surfaces only as a generic
  // write error.
  if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED) {
    throw std::runtime_error("the plugin is larger than " + std::to_string(max_plugin_size) + " bytes");
  }
  // curl's own error text is preferred when it filled the buffer, and the code's generic
  // description is used otherwise.
  if (code != CURLE_OK) throw std::runtime_error(error[0] ? error : lib.easy_strerror(code));
  return std::move(transfer.body);
}

}  // namespace protocol
