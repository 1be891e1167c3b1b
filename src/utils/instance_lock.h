#pragma once
// One running copy per user: an exclusive lock on a file in the runtime directory, held for the
// life of the object and released by the system when the process ends however it ends.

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

// Where the lock of the tray program lives: $XDG_RUNTIME_DIR, else the configuration directory.
std::filesystem::path instance_lock_path();

}  // namespace utils
