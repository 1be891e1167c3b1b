#pragma once
// Small text and file helpers the subsystems share.

#include <filesystem>
#include <string>
#include <string_view>

namespace utils {

// Strict UTF-8: no overlong forms, no surrogates, nothing beyond U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// The text without white space at either end.
std::string trim(std::string_view text);

// A random (version 4) UUID in its 36-character lower-case form.
std::string random_uuid();

// The whole file, read through a descriptor that a re-executed program does not inherit.
std::string read_file(const std::filesystem::path& path);

}  // namespace utils
