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

  // Fetches `url` and writes it to `path` once complete, then restarts the program.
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

 private:
  // http and https only, redirects followed, never through a proxy.
  std::string fetch_over_http(const std::string& url) const;
  void answer_api(const http::Request& request, http::Response& response) const;
  void install_plugin(const std::string& field, http::Response& response);
  void accept_install(const std::filesystem::path& destination, const std::string& url);

  std::map<std::string, http::Operation, std::less<>> operations_;
  std::mutex downloading_mutex_;  // guards downloading_ and download_thread_
  bool downloading_ = false;
  std::thread download_thread_;
  std::atomic<bool> closing_{false};
};

}  // namespace protocol
