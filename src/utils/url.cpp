#include "utils/url.h"

#include <array>
#include <cctype>

namespace utils {

std::optional<std::string> url_scheme(std::string_view url) {
  const auto end = url.find("://");
  if (end == std::string_view::npos || end == 0) return std::nullopt;
  std::string scheme;
  for (size_t i = 0; i < end; ++i) {
    const auto c = static_cast<unsigned char>(url[i]);
    const bool allowed = std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
    // Bytes above 0x7f are refused even where a locale's isalpha accepts them.
    if (!allowed || c > 0x7f) return std::nullopt;
    scheme += static_cast<char>(std::tolower(c));
  }
  return scheme;
}

bool is_allowed_media_url(std::string_view url) {
  static constexpr std::array<std::string_view, 5> allowed = {"http", "https", "rtsp", "rtmp", "mms"};
  const auto scheme = url_scheme(url);
  if (!scheme) return false;
  for (const auto name : allowed) {
    if (*scheme == name) return true;
  }
  return false;
}

}  // namespace utils
