#pragma once
// Named loggers writing "LEVEL:logger:message" lines to standard error, each with its own
// threshold, plus the HTTP log file ("tolvex.log") that the service host and the bus append to.

#include <spdlog/spdlog.h>

#include <memory>
#include <string>

namespace logging {

// The console threshold chosen on the command line: each logger's own, everything from debug
// up, or errors only.
enum class Verbosity { Normal, Verbose, Quiet };
void set_verbosity(Verbosity verbosity);

// The logger of that name, created on first use with the threshold the program gives it
// ("server" from debug, "SSDPServer" from warning, ...); unknown names start at info.
std::shared_ptr<spdlog::logger> get(const std::string& name);

// Opens (appending) the log file at `path` for the HTTP server and the bus; replaces any
// earlier one. Until it is opened, file records are dropped.
void open_file_log(const std::string& path);
void close_file_log();

// Appends one record to the log file, if one is open.
void file_log(spdlog::level::level_enum level, const std::string& message);

}  // namespace logging
