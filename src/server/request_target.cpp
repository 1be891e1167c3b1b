/*
 * Drops any query or fragment from a request target, splits the path at "/" and percent-decodes
 * each segment on its own, so one malformed escape anywhere rejects the whole target.
 */
#include "server/request_target.h"

#include <algorithm>

namespace server {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // An escape needs two characters after "%": in "a%4" the "%" at index 1 has only one after it,
    // so nothing is returned.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hex_value(text[i + 1]);
    const int low = hex_value(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

}  // namespace

std::optional<RequestTarget> parse_request_target(std::string_view target) {
  const auto path = target.substr(0, target.find_first_of("?#"));
  if (path.empty() || path.front() != '/') return std::nullopt;
  RequestTarget out{std::string(path), {}};
  size_t begin = 1;
  // Runs until begin passes the size so the last segment is read: for "/a/" it takes "a" from 1 to
  // 2, then at begin 3 finds end 3 and adds nothing.
  while (begin <= path.size()) {
    const size_t end = std::min(path.find('/', begin), path.size());
    if (end > begin) {
      auto segment = percent_decode(path.substr(begin, end - begin));
      if (!segment) return std::nullopt;
      out.segments.push_back(std::move(*segment));
    }
    begin = end + 1;
  }
  return out;
}

}  // namespace server
