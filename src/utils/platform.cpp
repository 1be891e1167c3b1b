/*
 * Reports the platform fixed at compile time, the name the settings page uses for it and the
 * running executable's path. Each system's own call supplies that path.
 */
#include "utils/platform.h"

#if defined(__APPLE__)
#include <mach-o/dyld.h>

#include <cstdint>
#include <string>
#elif defined(_WIN32)
#include <windows.h>

#include <string>
#endif

#include <cerrno>
#include <system_error>

namespace utils {

Platform current_platform() {
#if defined(__APPLE__)
  return Platform::Darwin;
#elif defined(_WIN32)
  return Platform::Win32;
#else
  return Platform::Others;
#endif
}

std::string_view platform_id(Platform platform) {
  switch (platform) {
    case Platform::Darwin: return "darwin";
    case Platform::Win32: return "win32";
    case Platform::Others: return "linux";
  }
  // Reached only with a value outside the enumeration.
  return "linux";
}

std::filesystem::path executable_path() {
#if defined(__APPLE__)
  std::uint32_t size = 0;
  // The first call, with no buffer, stores the size needed in size.
  _NSGetExecutablePath(nullptr, &size);
  std::string buffer(size, '\0');
  if (_NSGetExecutablePath(buffer.data(), &size) != 0) throw std::system_error(ENAMETOOLONG, std::generic_category());
  return std::filesystem::canonical(buffer.c_str());
#elif defined(_WIN32)
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "GetModuleFileNameW");
    // A result equal to the buffer size means the path was cut short, so the buffer doubles and
    // the call repeats.
    if (n < buffer.size()) return std::filesystem::path(buffer.substr(0, n));
    buffer.resize(buffer.size() * 2);
  }
#else
  // A failure throws std::filesystem::filesystem_error, which derives from std::system_error.
  return std::filesystem::read_symlink("/proc/self/exe");
#endif
}

}  // namespace utils
