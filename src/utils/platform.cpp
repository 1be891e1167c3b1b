#include "utils/platform.h"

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
  return "linux";
}

}  // namespace utils
