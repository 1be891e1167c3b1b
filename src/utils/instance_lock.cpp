#include "utils/instance_lock.h"

#include "utils/digest.h"
#include "utils/setting.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>

namespace utils {

std::optional<InstanceLock> InstanceLock::acquire(const std::filesystem::path& file) {
  // Closed on exec: a restart replaces the process image, and the new image takes the lock
  // afresh instead of finding it held by the descriptor it inherited.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + file.string());
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) return std::nullopt;
    throw std::system_error(error, std::generic_category(), "cannot lock " + file.string());
  }
  return InstanceLock(fd);
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::filesystem::path instance_lock_path() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime && std::filesystem::is_directory(runtime)) {
    const auto dir = std::filesystem::weakly_canonical(setting_dir()).string();
    return std::filesystem::path(runtime) / ("tolvex-" + sha256_hex(dir).substr(0, 16) + ".lock");
  }
  std::filesystem::create_directories(setting_dir());
  return setting_dir() / "tolvex.lock";
}

}  // namespace utils
