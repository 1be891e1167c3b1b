#pragma once
// The base HTTP handler of every protocol: the local settings page at "/" and its JSON API
// ("/api?query=...", saving the settings, installing a plugin).

#include "utils/http.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace protocol {

class Protocol;

class Handler : public http::RequestHandler, public std::enable_shared_from_this<Handler> {
 public:
  Handler();  // fails when the settings page cannot be read
  ~Handler() override;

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

  std::string setting_page;

 private:
  std::map<std::string, http::Operation, std::less<>> operations_;
  std::mutex downloading_mutex_;
  bool downloading_ = false;
};

}  // namespace protocol
