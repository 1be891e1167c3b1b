#pragma once
// The base HTTP handler of every protocol: the local settings page at "/" and its JSON API
// ("/api?query=..." with the log, settings, plugins, interfaces and player settings; saving the
// settings; installing a plugin), answered only to requests from this computer.

#include "utils/http.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace protocol {

class Protocol;

class Handler : public http::RequestHandler, public std::enable_shared_from_this<Handler> {
 public:
  Handler();  // fails when the settings page cannot be read
  ~Handler() override;  // cuts a download short, without the restart

  const http::Operation* operation(std::string_view method) const override;

  // Rebuilds what depends on the settings; the HTTP server is built anew at each start anyway.
  virtual void reload() {}

  // The current protocol on the bus, or a fresh base protocol when none answers.
  virtual std::shared_ptr<Protocol> protocol() const;

  // Fetches `url` into a file beside `path` that only the user can read, then asks the desktop
  // user (app_confirm) whether to install it, naming the URL, `path`, the size and the SHA-256
  // digest. On consent the file becomes `path` (mode 0600) and the program restarts; otherwise
  // it is removed. A failed download is logged and notified; `path` stays as it was.
  void download_plugin(const std::string& path, const std::string& url);

  virtual void GET(const http::Request& request, http::Response& response);
  virtual void POST(const http::Request& request, http::Response& response);

 protected:
  // Adds or replaces the operation for a request method.
  void add_operation(const std::string& method, http::Operation operation);

  // The two steps a test replaces. Function members rather than virtuals: the download thread
  // calls them while a derived handler may already be going away.
  // Replaces the running program by a fresh start, which reads settings and plugins anew.
  std::function<void()> restart_program;
  // The whole body at a URL; fails on a transfer error, beyond max_plugin_size bytes or after
  // plugin_download_timeout.
  std::function<std::string(const std::string& url)> fetch_plugin;

  std::string setting_page;
  std::size_t max_plugin_size = 32 * 1024 * 1024;
  std::chrono::seconds plugin_download_timeout{120};
  // The libcurl file opened at the first download.
  std::string http_library = "libcurl.so.4";

 private:
  // http and https only, redirects followed, never through a proxy.
  std::string fetch_over_http(const std::string& url) const;
  void answer_api(const http::Request& request, http::Response& response) const;
  void install_plugin(const std::string& field, http::Response& response);

  // One installation at a time, from the request until the downloaded file is installed or
  // dropped; shared with the pending question, which may outlive the handler.
  struct Installing {
    std::mutex mutex;
    bool busy = false;
  };

  std::map<std::string, http::Operation, std::less<>> operations_;
  std::shared_ptr<Installing> installing_ = std::make_shared<Installing>();
  std::mutex download_thread_mutex_;
  std::thread download_thread_;
  std::atomic<bool> closing_{false};
};

}  // namespace protocol
