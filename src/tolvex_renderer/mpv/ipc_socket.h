#pragma once
// The client end of the player's IPC endpoint (a Unix-domain stream socket): connect, write a
// whole line, read what arrives.

#include <cstddef>
#include <string>
#include <string_view>

namespace mpv {

class IpcSocket {
 public:
  // Connects to path; throws std::system_error when the endpoint is missing or refuses, and
  // std::runtime_error when it belongs to another user.
  explicit IpcSocket(const std::string& path);
  ~IpcSocket();
  IpcSocket(const IpcSocket&) = delete;
  IpcSocket& operator=(const IpcSocket&) = delete;

  // Writes all of line or throws std::system_error (also after a 5-second stall).
  void write_all(std::string_view line);
  // Waits for data, or until `wake_fd` becomes readable; then reads up to size bytes. 0 at end
  // of stream, -1 when woken; throws std::system_error on a read error.
  long read_some(char* buffer, std::size_t size, int wake_fd);

 private:
  int fd_ = -1;
};

}  // namespace mpv
