#pragma once
// The host platform as a value, so that logic with platform branches can be tested anywhere.

#include <filesystem>
#include <string_view>

enum class Platform { Darwin = 0, Win32 = 1, Others = 2 };

namespace utils {

Platform current_platform();

// "darwin", "win32" or "linux" (the names the settings page knows).
std::string_view platform_id(Platform platform);

// The absolute path of the running program's executable file. Throws std::system_error.
std::filesystem::path executable_path();

}  // namespace utils
