// The command line parsed into options, or into what to print and the status to exit with.

#include "app/options.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace {

// Prepends the program name as argv[0] and supplies a version callback returning 1.2, which the
// version test expects back as "tolvex-cli 1.2".
ParsedCommandLine parse(std::initializer_list<const char*> args) {
  std::vector<const char*> argv = {"tolvex-cli"};
  argv.insert(argv.end(), args);
  return parse_command_line("tolvex-cli", static_cast<int>(argv.size()), argv.data(), [] { return "1.2"; });
}

TEST(CommandLine, HelpAndVersionPrintAndExitZero) {
  for (const auto* flag : {"-h", "--help"}) {
    // The trailing "--port 5" is a valid option, so the result shows help still ends parsing with
    // no options to run.
    const auto parsed = parse({flag, "--port", "5"});
    EXPECT_FALSE(parsed.options);
    EXPECT_EQ(parsed.exit_status, 0);
    EXPECT_NE(parsed.out.find("Usage: tolvex-cli [OPTIONS]"), std::string::npos) << parsed.out;
    for (const auto* option : {"--name", "--port", "--interface", "--config-dir", "--verbose", "--quiet", "--version"}) {
      EXPECT_NE(parsed.out.find(option), std::string::npos) << option;
    }
    EXPECT_NE(parsed.out.find("never change the settings file"), std::string::npos);
    EXPECT_EQ(parsed.err, "");
  }
  for (const auto* flag : {"-V", "--version"}) {
    const auto parsed = parse({flag});
    EXPECT_FALSE(parsed.options);
    EXPECT_EQ(parsed.exit_status, 0);
    EXPECT_EQ(parsed.out, "tolvex-cli 1.2\n");
  }
}

TEST(CommandLine, EachOptionReachesItsValue) {
  const auto none = parse({});
  ASSERT_TRUE(none.options);
  EXPECT_FALSE(none.options->name || none.options->port || none.options->config_dir);
  EXPECT_TRUE(none.options->interfaces.empty());
  EXPECT_EQ(none.options->verbosity, logging::Verbosity::Normal);

  // --interface appears twice, once with a separate value and once in the = form; both values are
  // kept, in the order given.
  const auto all = parse({"--name", "Living room", "--port", "49152", "--interface", "eth0", "--interface=wlan0",
                          "--config-dir", "/tmp/t", "-v"});
  ASSERT_TRUE(all.options) << all.err;
  EXPECT_EQ(all.options->name, "Living room");
  EXPECT_EQ(all.options->port, 49152);
  EXPECT_EQ(all.options->interfaces, (std::vector<std::string>{"eth0", "wlan0"}));
  EXPECT_EQ(all.options->config_dir, std::filesystem::path("/tmp/t"));
  EXPECT_EQ(all.options->verbosity, logging::Verbosity::Verbose);
  EXPECT_EQ(parse({"--quiet"}).options->verbosity, logging::Verbosity::Quiet);
}

TEST(CommandLine, PortBounds) {
  const struct {
    const char* value;
    bool accepted;
  } cases[] = {{"0", false}, {"1", true}, {"65535", true}, {"65536", false}, {"-1", false}, {"80x", false}, {"", false}};
  for (const auto& c : cases) {
    const auto parsed = parse({"--port", c.value});
    EXPECT_EQ(parsed.options.has_value(), c.accepted) << c.value;
    // A rejected value is a usage error with status 2; an accepted one leaves status 0.
    EXPECT_EQ(parsed.exit_status, c.accepted ? 0 : 2) << c.value;
  }
}

TEST(CommandLine, AProblemIsOneLineNamingItAndHelpWithStatusTwo) {
  // Each row is one problem; names is what the error line must quote, such as the value 99999
  // itself, or --quiet when it follows --verbose.
  const struct {
    std::vector<const char*> args;
    const char* names;  // what the line must mention
  } cases[] = {
      {{"--bogus"}, "--bogus"},
      {{"extra"}, "extra"},
      {{"--name"}, "--name"},
      {{"--port"}, "--port"},
      {{"--port", "0"}, "--port"},
      {{"--port", "99999"}, "99999"},
      {{"--interface"}, "--interface"},
      {{"--config-dir"}, "--config-dir"},
      {{"--config-dir", ""}, "--config-dir"},
      {{"--name", ""}, "--name"},
      {{"--verbose", "--quiet"}, "--quiet"},
  };
  for (const auto& c : cases) {
    std::vector<const char*> argv = {"tolvex-cli"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // Called directly because args is a vector, not the initializer list the parse helper takes.
    const auto parsed = parse_command_line("tolvex-cli", static_cast<int>(argv.size()), argv.data(), [] { return "1"; });
    const std::string line = parsed.err;
    EXPECT_FALSE(parsed.options) << c.names;
    EXPECT_EQ(parsed.exit_status, 2) << c.names;
    EXPECT_EQ(parsed.out, "") << c.names;
    // rfind from position 0 can only return 0 when the line begins with the prefix, so this is a
    // starts-with check.
    EXPECT_EQ(line.rfind("tolvex-cli: ", 0), 0u) << line;
    EXPECT_NE(line.find(c.names), std::string::npos) << line;
    EXPECT_NE(line.find("--help"), std::string::npos) << line;
    // The only newline must be the last character: for a 40-character line, find must return 39.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "not one line: " << line;
  }
}

}  // namespace
