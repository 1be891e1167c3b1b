#pragma once
// The SHA-256 digest of some bytes, as people compare it with a published one.

#include <string>
#include <string_view>

namespace utils {

// 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace utils
