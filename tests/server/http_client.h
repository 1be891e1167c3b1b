#pragma once
// A small libcurl client for the server tests, plus raw sockets for what curl hides
// (unnormalised paths are sent as given, never through a proxy).

#include "utils/http.h"

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace test {

struct HttpAnswer {
  long status = 0;                 // 0 when the exchange failed
  std::string error;               // curl's text when it failed
  http::Headers headers;           // the last value of each header name
  std::vector<std::pair<std::string, std::string>> header_list;  // every header line, in order
  std::string body;

  // The header's value, or "" when it is absent.
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

struct HttpCall {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;                           // "Name: value"
  std::optional<std::string> body;
  std::vector<std::pair<std::string, std::string>> multipart;  // form fields sent as multipart
  bool chunked = false;
  std::string interface;                                      // local address to connect from
  std::chrono::milliseconds timeout{10000};
};

HttpAnswer perform(const HttpCall& call);
HttpAnswer get(const std::string& url, std::vector<std::string> headers = {});
HttpAnswer post_form(const std::string& url, const std::string& form, std::vector<std::string> headers = {});

std::string url_encode(const std::string& text);

// A TCP connection to 127.0.0.1:port; -1 when refused.
int connect_local(int port);
// True when the peer closes within `timeout`; what arrives meanwhile goes to `data`, and
// without `data` any arrival ends the wait with false.
bool wait_for_close(int fd, std::chrono::milliseconds timeout, std::string* data = nullptr);
void send_all(int fd, const std::string& text);

}  // namespace test
