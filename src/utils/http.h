#pragma once
// One HTTP exchange as the request handlers see it, independent of the server library:
// method, path segments, named fields, headers and body in; status, headers and body out.

#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

// Header names compare without regard to letter case (they are ASCII tokens).
struct CaseInsensitiveLess {
  using is_transparent = void;  // looks names up without copying them
  bool operator()(std::string_view a, std::string_view b) const;
};
using Headers = std::map<std::string, std::string, CaseInsensitiveLess>;

struct Request {
  std::string method;
  std::string path;
  std::vector<std::string> segments;           // the path's segments after "/", in order
  std::map<std::string, std::string> params;   // query fields and form fields
  Headers headers;
  std::string body;                            // the raw body, up to Content-Length
  std::string peer_address;                    // the client's IPv4 address, dotted
  int local_port = 0;                          // the server port the request came in on

  std::optional<std::string> header(std::string_view name) const;
  std::optional<std::string> param(std::string_view name) const;
  std::optional<std::string> segment(size_t index) const;
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Runs once the whole answer has been handed to the client (not if the connection failed).
  std::function<void()> on_complete;
  // Set by a handler whose answer may have to wait (a command for a player that is starting):
  // the server runs it on a thread of its own, meanwhile serving the other connections of the
  // request's thread, and sends the response as it leaves it. It must not stop the server.
  std::function<void(Response&)> finish_later;

  void set_header(const std::string& name, const std::string& value);  // replaces a header of that name
  std::optional<std::string> header(std::string_view name) const;
  void redirect(const std::string& location, int status = 303);
};

// Ends a request with an error status and a short message.
class Error : public std::runtime_error {
 public:
  Error(int status, const std::string& message) : std::runtime_error(message), status(status) {}
  int status;
};

// One handler operation: how many path segments it takes and what it does.
struct Operation {
  size_t min_segments = 0;
  size_t max_segments = 0;
  std::function<void(const Request&, Response&)> run;
};

// What the HTTP server mounts at "/": an operation per request method.
class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  // The operation for `method`, or nullptr when this handler has none (405).
  virtual const Operation* operation(std::string_view method) const = 0;
};

std::string_view reason_phrase(int status);

}  // namespace http
