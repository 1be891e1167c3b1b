/*
 * Small text checks and transforms, plus file reading and writing through raw descriptors, with
 * EINTR retried. write_file_atomically builds on write_private_temp_file, which creates, fills and
 * flushes a temporary file beside the target. The caller then gives that file its final mode and
 * renames it into place.
 */
#include "utils/text.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <system_error>

namespace utils {

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(bytes[at]); };
  while (i < bytes.size()) {
    const unsigned char lead = byte(i);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    unsigned char low = 0x80;  // the range of the second byte excludes overlong forms,
    unsigned char high = 0xBF;  // surrogates and code points beyond U+10FFFF
    // Leads 0xC0 and 0xC1 fall to the else branch, because they could only start overlong two-byte
    // forms. Leads from 0x80 to 0xBF are stray continuation bytes and fail there too.
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      // Examples: E0 80 80 fails because 0x80 is below 0xA0 (overlong); ED A0 80 fails because
      // 0xA0 is above 0x9F (a surrogate); F4 90 80 80 fails as beyond U+10FFFF.
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is invalid.
    if (i + length > bytes.size()) return false;
    if (byte(i + 1) < low || byte(i + 1) > high) return false;
    for (std::size_t k = 2; k < length; ++k) {
      if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return false;
    }
    i += length;
  }
  return true;
}

std::string trim(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(blanks);
  // An empty text, or one made only of blanks, gives "".
  if (first == std::string_view::npos) return "";
  const auto last = text.find_last_not_of(blanks);
  return std::string(text.substr(first, last - first + 1));
}

std::string random_uuid() {
  uuid_t id;
  uuid_generate_random(id);
  // The buffer holds 36 characters and the terminating NUL.
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

std::string escape_xml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot read " + path.string());
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved before close, which may overwrite it.
      const int error = errno;
      ::close(fd);
      throw std::system_error(error, std::generic_category(), "cannot read " + path.string());
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

std::filesystem::path write_private_temp_file(const std::filesystem::path& dir, const std::string& stem,
                                              std::string_view text) {
  std::filesystem::create_directories(dir);
  std::string temp = (dir / ("." + stem + ".XXXXXX")).string();
  // mkostemp replaces the six X's with random characters and creates the file exclusively, with
  // mode 0600.
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create a file in " + dir.string());
  // Saves errno first, then closes and unlinks, so a failed write leaves no file behind.
  const auto fail = [&](const std::string& what) {
    const int error = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    throw std::system_error(error, std::generic_category(), what);
  };
  size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("cannot write " + temp);
    written += static_cast<size_t>(n);
  }
  // The data is flushed before returning, so the later rename never publishes data that is still
  // only in cache.
  if (::fsync(fd) != 0) fail("cannot write " + temp);
  ::close(fd);
  return temp;
}

void write_file_atomically(const std::filesystem::path& path, std::string_view text) {
  // A bare file name such as "a.txt" gets its temporary file in ".", the same directory, so the
  // rename stays within one file system.
  const auto dir = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  const auto temp = write_private_temp_file(dir, path.filename().string(), text);
  // chmod widens mkostemp's 0600 to 0644; if chmod fails, the || skips the rename.
  if (::chmod(temp.c_str(), 0644) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    throw std::system_error(error, std::generic_category(), "cannot replace " + path.string());
  }
}

}  // namespace utils
