#pragma once
// Static file lookup for the server's directory routes: a path's segments resolved inside
// one directory, never outside it, and the content type a file's extension implies.

#include <filesystem>
#include <string>
#include <vector>

namespace server {

struct StaticLookup {
  enum class Outcome { Found, Missing, Refused };
  Outcome outcome = Outcome::Missing;
  std::filesystem::path file;  // when found: a regular file inside the directory
};

// Segments such as "..", "." or ones holding a slash, a backslash or a NUL are refused, and
// so is a file that a symbolic link puts outside the directory.
StaticLookup find_static_file(const std::filesystem::path& directory, const std::vector<std::string>& segments);

std::string content_type_for(const std::filesystem::path& file);

}  // namespace server
