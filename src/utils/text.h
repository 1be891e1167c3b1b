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

// The text with &, <, > and " written as entities: fit for XML and HTML text and for
// double-quoted attribute values.
std::string escape_xml(std::string_view text);

// The whole file, read through a descriptor that a re-executed program does not inherit.
std::string read_file(const std::filesystem::path& path);

// Writes `text` to a new file in `dir` (made when missing) that only the user can read, named
// "." + `stem` + random letters, flushed to disk; returns its path. Throws std::system_error,
// leaving no file behind.
std::filesystem::path write_private_temp_file(const std::filesystem::path& dir, const std::string& stem,
                                              std::string_view text);

// Replaces the file at `path` (mode 0644, its directory made when missing) so that readers see
// the old or the new text whole, never a part: the text goes to a temporary file beside it,
// is flushed to disk and renamed over it. Throws std::system_error; the temporary file is then
// removed.
void write_file_atomically(const std::filesystem::path& path, std::string_view text);

}  // namespace utils
