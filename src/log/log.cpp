/*
 * Console loggers, one per name, share a single stderr sink; each level comes from a per-name
 * threshold adjusted by the global verbosity. A separate logger writes every record to an
 * append-only file that rotates into one previous generation. read_file_log_tail reads back the
 * newest bytes across both generations. One registry mutex guards the console loggers, the
 * verbosity and the file logger pointer.
 */
#include "log/log.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <utility>

namespace logging {
namespace {

// Level names as the log lines show them: "INFO:server:Service stopped".
class UpperLevelFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    static constexpr const char* names[] = {"TRACE", "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL", "OFF"};
    // Indexed by spdlog's level order, trace through off, which is 0 to 6.
    const std::string_view name = names[static_cast<int>(msg.level)];
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<UpperLevelFlag>(); }
};

std::unique_ptr<spdlog::formatter> line_formatter(const char* pattern) {
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  formatter->add_flag<UpperLevelFlag>('*').set_pattern(pattern);
  return formatter;
}

spdlog::level::level_enum threshold_of(const std::string& name) {
  static const std::map<std::string, spdlog::level::level_enum> thresholds = {
      {"Tolvex", spdlog::level::debug},      {"main", spdlog::level::debug},
      {"server", spdlog::level::debug},      {"gui", spdlog::level::info},
      {"Protocol", spdlog::level::info},     {"Renderer", spdlog::level::info},
      {"MPVRenderer", spdlog::level::info},  {"PLUGIN", spdlog::level::warn},
      {"SSDPServer", spdlog::level::warn},   {"Utils", spdlog::level::warn},
  };
  auto it = thresholds.find(name);
  // Names not in the table get info.
  return it == thresholds.end() ? spdlog::level::info : it->second;
}

// Appends to a file opened close-on-exec, so a restarted program image inherits nothing. Past
// the limit the file becomes the previous generation and a new one begins.
class AppendFileSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  AppendFileSink(std::string path, std::size_t limit) : path_(std::move(path)), limit_(limit) { open(); }
  ~AppendFileSink() override { close(); }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // The check comes before the write, so a file can pass the limit by one line: with limit 1000
    // and size 990, a 50-byte line is written, giving 1040, and the next record rotates first.
    if (size_ >= limit_) rotate();
    if (fd_ < 0) return;
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    const char* data = line.data();
    size_t left = line.size();
    while (left > 0) {
      ssize_t n = ::write(fd_, data, left);
      // A failed or zero-length write drops the rest of the line, with no retry.
      if (n <= 0) return;
      data += n;
      left -= static_cast<size_t>(n);
      size_ += static_cast<size_t>(n);
    }
  }
  // Nothing to flush: each record goes straight to the descriptor without a buffer.
  void flush_() override {}

 private:
  void open() {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd_ < 0) throw spdlog::spdlog_ex("cannot open log file " + path_, errno);
    struct stat info {};
    // Counting starts at the existing file's size, so a reopened log keeps moving toward the same
    // limit.
    size_ = ::fstat(fd_, &info) == 0 ? static_cast<std::size_t>(info.st_size) : 0;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Once per limit's worth of lines. When the rename fails the records go on into the same
  // file and the logger reports the failure.
  void rotate() {
    close();
    // rename replaces any earlier ".1" file, so only one previous generation is kept; errno is
    // saved before open() can change it.
    const bool kept = ::rename(path_.c_str(), previous_file_log(path_).c_str()) == 0;
    const int error = errno;
    open();
    if (!kept) throw spdlog::spdlog_ex("cannot keep the previous log as " + previous_file_log(path_), error);
  }

  const std::string path_;
  const std::size_t limit_;
  int fd_ = -1;
  std::size_t size_ = 0;
};

spdlog::level::level_enum console_threshold(const std::string& name, Verbosity verbosity) {
  switch (verbosity) {
    case Verbosity::Verbose: return spdlog::level::debug;
    // Quiet only raises a threshold: PLUGIN goes from warn to err, and anything stricter stays.
    case Verbosity::Quiet: return std::max(threshold_of(name), spdlog::level::err);
    case Verbosity::Normal: break;
  }
  return threshold_of(name);
}

struct Registry {
  std::mutex mutex;
  Verbosity verbosity = Verbosity::Normal;
  std::shared_ptr<spdlog::sinks::stderr_sink_mt> stderr_sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  std::map<std::string, std::shared_ptr<spdlog::logger>> loggers;
  std::shared_ptr<spdlog::logger> file;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

std::shared_ptr<spdlog::logger> get(const std::string& name) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  // operator[] inserts an empty pointer on first use, which is filled below; a later call with the
  // same name gets the same logger.
  auto& logger = r.loggers[name];
  if (!logger) {
    logger = std::make_shared<spdlog::logger>(name, r.stderr_sink);
    logger->set_formatter(line_formatter("%*:%n:%v"));
    logger->set_level(console_threshold(name, r.verbosity));
    // Every record is flushed at once.
    logger->flush_on(spdlog::level::trace);
  }
  return logger;
}

void set_verbosity(Verbosity verbosity) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.verbosity = verbosity;
  // Existing loggers change here; loggers made later read r.verbosity in get.
  for (auto& [name, logger] : r.loggers) logger->set_level(console_threshold(name, verbosity));
}

void open_file_log(const std::string& path, std::size_t limit) {
  // The file is opened before the lock is taken; if opening throws, the previous file logger stays
  // in place.
  auto sink = std::make_shared<AppendFileSink>(path, limit);
  // Not stored in the loggers map, so set_verbosity never changes its trace level.
  auto logger = std::make_shared<spdlog::logger>("http", sink);
  logger->set_formatter(line_formatter("[%Y-%m-%d %H:%M:%S] %*: %v"));
  logger->set_level(spdlog::level::trace);
  logger->flush_on(spdlog::level::trace);
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.file = std::move(logger);
}

void close_file_log() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.file.reset();
}

void file_log(spdlog::level::level_enum level, const std::string& message) {
  std::shared_ptr<spdlog::logger> file;
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // The copied pointer keeps the logger alive while it writes outside the lock, even if
    // close_file_log runs meanwhile.
    file = r.file;
  }
  if (file) file->log(level, message);
}


// For example, "app.log" gives "app.log.1".
std::string previous_file_log(const std::string& path) { return path + ".1"; }

namespace {

// The last `limit` bytes of an open file (all of it when shorter), and whether it was cut.
std::pair<std::string, bool> tail_of(int fd, std::size_t limit) {
  struct stat info {};
  // A missing file or a failed stat reads as empty and uncut.
  if (fd < 0 || ::fstat(fd, &info) != 0) return {"", false};
  const auto size = static_cast<std::size_t>(info.st_size);
  const std::size_t take = std::min(size, limit);
  std::string text(take, '\0');
  std::size_t done = 0;
  while (done < take) {
    // Reads from the end: for size 5000 and limit 1000, reading starts at offset 4000.
    const ssize_t n = ::pread(fd, text.data() + done, take - done, static_cast<off_t>(size - take + done));
    if (n < 0 && errno == EINTR) continue;
    // A file that shrank after fstat ends the loop early, and the text is trimmed to what was
    // read.
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  text.resize(done);
  return {std::move(text), take < size};
}

struct ReadFd {
  int fd;
  // A failed open leaves -1, which tail_of reads as an empty file.
  explicit ReadFd(const std::string& path) : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~ReadFd() {
    if (fd >= 0) ::close(fd);
  }
  ReadFd(const ReadFd&) = delete;
  ReadFd& operator=(const ReadFd&) = delete;
};

bool same_file(int a, int b) {
  struct stat sa {}, sb {};
  return a >= 0 && b >= 0 && ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

}  // namespace

std::string read_file_log_tail(const std::string& path, std::size_t limit) {
  // The current file first: a rotation between the two opens then shows as the same file twice,
  // where the other order could skip a whole generation.
  const ReadFd current(path);
  const ReadFd previous(previous_file_log(path));
  auto [text, cut] = tail_of(current.fd, limit);
  // The older file is read only when the current one fits whole and is a different file, and only
  // with the rest of the budget: limit 1000 with 300 current bytes takes up to 700 older ones.
  if (!cut && text.size() < limit && !same_file(current.fd, previous.fd)) {
    auto [older, older_cut] = tail_of(previous.fd, limit - text.size());
    text = older + text;
    // The current part is whole, so whether the result was cut depends on the older part alone.
    cut = older_cut;
  }
  if (cut) {
    // Start at a line: what comes before the first line end is the end of a line cut short.
    const auto end = text.find('\n');
    // Text with no line end is dropped entirely, leaving an empty result.
    text.erase(0, end == std::string::npos ? text.size() : end + 1);
  }
  return text;
}

}  // namespace logging
