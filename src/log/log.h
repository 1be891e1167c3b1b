#pragma once
// Named loggers writing "LEVEL:logger:message" lines to standard error, each with its own
// threshold, plus the HTTP log file ("tolvex.log") that the service host and the bus append to.

#include <spdlog/spdlog.h>

#include <cstddef>
#include <memory>
#include <string>

// Every log call formats through this one function. libfmt exports it; without this declaration
// each file that logs would compile its own copy of the whole formatting engine (floating point
// included, some 20 KiB of code each). g++ only, as libfmt is built with it: clang mangles this
// signature differently, would not find the exported copy, and so keeps its own.
#if defined(__GNUC__) && !defined(__clang__)
extern template void fmt::detail::vformat_to<char>(fmt::detail::buffer<char>&, fmt::basic_string_view<char>,
                                                   fmt::basic_format_args<fmt::buffer_context<char>>,
                                                   fmt::detail::locale_ref);
#endif

namespace logging {

// The console threshold chosen on the command line: each logger's own, everything from debug
// up, or errors only.
enum class Verbosity { Normal, Verbose, Quiet };
void set_verbosity(Verbosity verbosity);

// The logger of that name, created on first use with the threshold the program gives it
// ("server" from debug, "SSDPServer" from warning, ...); unknown names start at info.
std::shared_ptr<spdlog::logger> get(const std::string& name);

// The size at which the log file starts anew, its previous content kept as "<path>.1": one
// run's log then takes at most about twice this on disk, however long the run. A phone polling
// once a second fills one generation in about half a day.
constexpr std::size_t kFileLogLimit = 4 * 1024 * 1024;

// Opens (appending) the log file at `path` for the HTTP server and the bus; replaces any
// earlier one. Until it is opened, file records are dropped.
void open_file_log(const std::string& path, std::size_t limit = kFileLogLimit);
void close_file_log();

// Appends one record to the log file, if one is open.
void file_log(spdlog::level::level_enum level, const std::string& message);

// The newest at most `limit` bytes of the log at `path` and its previous generation, starting
// at a line; empty when neither can be read.
std::string read_file_log_tail(const std::string& path, std::size_t limit = kFileLogLimit);

// The previous generation of the log at `path`.
std::string previous_file_log(const std::string& path);

}  // namespace logging
