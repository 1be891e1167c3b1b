/*
 * Maps decoded path segments to a regular file under a static directory, and picks a Content-Type
 * from the file's extension. Segments are checked before the filesystem is touched, then both
 * paths are canonicalized so links are resolved before the containment check.
 */
#include "server/static_files.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <system_error>

namespace server {
namespace fs = std::filesystem;

StaticLookup find_static_file(const fs::path& directory, const std::vector<std::string>& segments) {
  using Outcome = StaticLookup::Outcome;
  fs::path relative;
  for (const auto& segment : segments) {
    // A decoded segment may be "..", or hold a separator or NUL that came from an escape such as
    // "%2F"; any of these refuses the whole lookup.
    if (segment == "." || segment == ".." || segment.find_first_of(std::string("/\\\0", 3)) != std::string::npos) {
      return {Outcome::Refused, {}};
    }
    relative /= segment;
  }
  std::error_code error;
  const fs::path root = fs::canonical(directory, error);
  // A directory or file that does not exist makes canonical fail, which is reported as missing
  // rather than refused.
  if (error) return {Outcome::Missing, {}};
  const fs::path file = fs::canonical(root / relative, error);
  if (error) return {Outcome::Missing, {}};
  // A link inside the directory may still point out of it.
  const auto [root_end, file_it] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
  if (root_end != root.end()) return {Outcome::Refused, {}};
  // A directory inside the route counts as missing.
  if (!fs::is_regular_file(file, error)) return {Outcome::Missing, {}};
  return {Outcome::Found, file};
}

std::string content_type_for(const fs::path& file) {
  static const std::map<std::string, std::string> types = {
      {".css", "text/css; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/x-icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".otf", "font/otf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=\"utf-8\""},
  };
  // The extension is lowercased first, so "A.PNG" gets image/png; an unknown or absent extension
  // falls back to application/octet-stream.
  std::string extension = file.extension().string();
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  auto it = types.find(extension);
  return it == types.end() ? "application/octet-stream" : it->second;
}

}  // namespace server
