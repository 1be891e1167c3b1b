#pragma once
// The command line of tolvex-cli and tolvex: parsed into plain values, or into the text to print
// and the exit status when the program is only asked for help, its version, or is given a bad
// option.

#include "log/log.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

struct Options {
  std::optional<std::string> name;          // friendly name for this run
  std::optional<int> port;                  // HTTP port for this run
  std::vector<std::string> interfaces;      // served interfaces for this run; empty: the saved choice
  std::optional<std::filesystem::path> config_dir;
  logging::Verbosity verbosity = logging::Verbosity::Normal;
};

// Either options to run with, or what to print and the status to exit with at once.
struct ParsedCommandLine {
  std::optional<Options> options;
  int exit_status = 0;
  std::string out;  // for standard output (help, version)
  std::string err;  // for standard error (one line naming the problem)
};

// `version` is asked only for --version, so reading it cannot come before --config-dir applies.
ParsedCommandLine parse_command_line(const std::string& program, int argc, const char* const* argv,
                                     const std::function<std::string()>& version);

// Makes the options take effect; call it before anything reads settings. Throws
// std::filesystem::filesystem_error when the configuration directory cannot be made.
void apply_options(const Options& options);

// Both programs' first step: parses and applies their command line, printing what the user asked
// for or the problem. Gives the status to exit with at once, or nothing when the program goes on.
std::optional<int> take_command_line(const char* program, int argc, char** argv);
