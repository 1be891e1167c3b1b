#pragma once
// The path of a request target as the server routes it: split at "/" and each segment
// percent-decoded on its own, so an encoded slash stays inside its segment.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace server {

struct RequestTarget {
  std::string path;                   // as sent, without the query
  std::vector<std::string> segments;  // decoded; empty segments ("//", a final "/") dropped
};

// Nothing for a target that is not an absolute path or holds a malformed "%" escape.
std::optional<RequestTarget> parse_request_target(std::string_view target);

}  // namespace server
