/*
 * Turns the command line into Options with CLI11, or into help, version or error text and an exit
 * status, then applies the options to logging and settings. parse_command_line never prints. It
 * captures CLI11's output in strings, and take_command_line writes them to stdout and stderr and
 * returns the status. apply_options sets the verbosity, creates and selects the configuration
 * directory, and hands the run-only name, port and interfaces to Setting. The version callback is
 * called only when --version is given.
 */
#include "app/options.h"

#include "log/log.h"
#include "utils/setting.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <exception>
#include <sstream>

namespace {

// The validator accepts by returning an empty string and rejects by returning a message, so
// "--name=" is a parse error rather than a run with a blank name.
const CLI::Validator kNotEmpty([](std::string& value) { return value.empty() ? std::string("may not be empty") : ""; },
                               "", "not empty");

std::string footer(const std::string& program) {
  return "Only --config-dir lasts beyond this run, by choosing where settings, identity, log and plugins\n"
         "live. The other options apply to this run only and never change the settings file; the\n"
         "settings page saves what it shows. With --port the device keeps its identity (control points\n"
         "see the same device on another port) and " + program + " fails when the port is taken, where\n"
         "without it a taken port is replaced by a free one and a new identity.";
}

}  // namespace

// CLI11 reports help and version requests as ParseError too, so all three early-exit cases leave
// through the catch below with options unset.
ParsedCommandLine parse_command_line(const std::string& program, int argc, const char* const* argv,
                                     const std::function<std::string()>& version) {
  Options options;
  std::string config_dir;
  bool verbose = false;
  bool quiet = false;

  CLI::App app("A UPnP AV / DLNA media receiver that plays through mpv.", program);
  app.set_help_flag("-h,--help", "Print this help and exit");
  app.set_version_flag("-V,--version", [&] { return program + " " + version(); }, "Print the version and exit");
  app.add_option("--name", options.name, "Friendly name shown to control points, for this run")
      ->type_name("NAME")
      ->check(kNotEmpty);
  app.add_option("--port", options.port, "HTTP port for this run (1-65535)")
      ->type_name("N")
      ->check(CLI::Range(1, 65535).description(""));
  // With allow_extra_args(false) each --interface takes one value, and take_all keeps the values
  // of every occurrence: "--interface eth0 --interface wlan0" gives both.
  app.add_option("--interface", options.interfaces, "Serve only this network interface, for this run (repeatable)")
      ->type_name("IFNAME")
      ->check(kNotEmpty)
      ->allow_extra_args(false)
      ->take_all();
  app.add_option("--config-dir", config_dir, "Use DIR for settings, identity, log and plugins")
      ->type_name("DIR")
      ->check(kNotEmpty);
  auto* verbose_flag = app.add_flag("-v,--verbose", verbose, "Log everything, debug messages included");
  // excludes makes "-v -q" a parse error, so at most one of the two flags is set when the
  // verbosity is chosen below.
  app.add_flag("-q,--quiet", quiet, "Log errors only")->excludes(verbose_flag);
  app.footer(footer(program));
  // Every error becomes one line naming the program, for example "tolvex: ... (see tolvex
  // --help)".
  app.failure_message([program](const CLI::App*, const CLI::Error& e) {
    return program + ": " + e.what() + " (see " + program + " --help)\n";
  });

  ParsedCommandLine parsed;
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    std::ostringstream out;
    std::ostringstream err;
    // The output goes to string streams instead of the terminal, so the caller decides where and
    // whether to print it.
    app.exit(e, out, err);
    // Success comes only from help and version, which give 0; any real error, such as an unknown
    // "--foo", gives 2 whatever CLI11's own code is.
    parsed.exit_status = e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success) ? 0 : 2;
    parsed.out = out.str();
    parsed.err = err.str();
    return parsed;
  }
  // An empty string can only mean the option was absent, because kNotEmpty rejects an explicit
  // empty value.
  if (!config_dir.empty()) options.config_dir = config_dir;
  options.verbosity = verbose ? logging::Verbosity::Verbose : quiet ? logging::Verbosity::Quiet : logging::Verbosity::Normal;
  parsed.options = std::move(options);
  return parsed;
}

void apply_options(const Options& options) {
  logging::set_verbosity(options.verbosity);
  if (options.config_dir) {
    // The path is resolved against the current directory now, so a relative --config-dir keeps
    // meaning the same place later.
    const auto dir = std::filesystem::absolute(*options.config_dir);
    // This throws filesystem_error when the directory cannot be made; take_command_line turns that
    // into exit status 2.
    std::filesystem::create_directories(dir);
    set_setting_dir(dir);
  }
  RunOverrides run;
  run.friendly_name = options.name;
  run.port = options.port;
  // An empty list leaves the override unset, so the saved interface choice stays in force.
  if (!options.interfaces.empty()) run.interfaces = options.interfaces;
  Setting::set_run_overrides(std::move(run));
}

std::optional<int> take_command_line(const char* program, int argc, char** argv) {
  const auto parsed = parse_command_line(program, argc, argv, [] { return Setting::get_version(); });
  if (!parsed.options) {
    std::fputs(parsed.out.c_str(), stdout);
    std::fputs(parsed.err.c_str(), stderr);
    return parsed.exit_status;
  }
  try {
    apply_options(*parsed.options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", program, e.what());
    return 2;
  }
  return std::nullopt;
}
