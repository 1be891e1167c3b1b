#pragma once
// One running copy per configuration directory (one device identity): an exclusive lock on a
// file, held for the life of the object and released by the system when the process ends
// however it ends.

#include <filesystem>
#include <optional>

namespace utils {

class InstanceLock {
 public:
  // The lock, or nothing when another process holds it. Throws std::system_error when the file
  // cannot be opened.
  static std::optional<InstanceLock> acquire(const std::filesystem::path& file);

  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&&) = delete;
  ~InstanceLock();

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The lock file of the tray program for the configuration directory in use: in $XDG_RUNTIME_DIR,
// named after that directory, else in the configuration directory itself.
std::filesystem::path instance_lock_path();

}  // namespace utils
