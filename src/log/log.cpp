#include "log/log.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>

namespace logging {
namespace {

// Level names as the log lines show them: "INFO:server:Service stopped".
class UpperLevelFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    static constexpr const char* names[] = {"TRACE", "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL", "OFF"};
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
  return it == thresholds.end() ? spdlog::level::info : it->second;
}

// Appends to a file opened close-on-exec, so a restarted program image inherits nothing.
class AppendFileSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit AppendFileSink(const std::string& path)
      : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)) {
    if (fd_ < 0) throw spdlog::spdlog_ex("cannot open log file " + path, errno);
  }
  ~AppendFileSink() override { ::close(fd_); }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    const char* data = line.data();
    size_t left = line.size();
    while (left > 0) {
      ssize_t n = ::write(fd_, data, left);
      if (n <= 0) return;
      data += n;
      left -= static_cast<size_t>(n);
    }
  }
  void flush_() override {}

 private:
  int fd_;
};

spdlog::level::level_enum console_threshold(const std::string& name, Verbosity verbosity) {
  switch (verbosity) {
    case Verbosity::Verbose: return spdlog::level::debug;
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
  auto& logger = r.loggers[name];
  if (!logger) {
    logger = std::make_shared<spdlog::logger>(name, r.stderr_sink);
    logger->set_formatter(line_formatter("%*:%n:%v"));
    logger->set_level(console_threshold(name, r.verbosity));
    logger->flush_on(spdlog::level::trace);
  }
  return logger;
}

void set_verbosity(Verbosity verbosity) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.verbosity = verbosity;
  for (auto& [name, logger] : r.loggers) logger->set_level(console_threshold(name, verbosity));
}

void open_file_log(const std::string& path) {
  auto sink = std::make_shared<AppendFileSink>(path);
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
    file = r.file;
  }
  if (file) file->log(level, message);
}

}  // namespace logging
