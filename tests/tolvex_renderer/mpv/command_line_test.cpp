/*
 * Checks the mpv command-line builder, the script listing and the IPC endpoint naming.
 * build_command_line is compared as whole argument lists through a parameterised suite, and for
 * position and size by picking single options out of the list. list_scripts runs against a real
 * temporary directory. ipc_endpoint_name gets fixed environments and a fixed process id, and
 * choose_ipc_endpoint gets stub draw and taken callbacks, so no socket or pipe is created.
 */
#include "tolvex_renderer/mpv/command_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

namespace mpv {
namespace {

// Passed through unchanged into --input-ipc-server, as kHead expects.
const std::string kSock = "/run/user/1000/tolvex_mpvsocket42";
// The on-screen-controller options expected right after --save-position-on-quit in every row of
// the suite.
const std::string kOsc =
    "--script-opts=osc-timetotal=yes,osc-layout=bottombar,osc-title=${title},osc-showwindowed=yes,"
    "osc-seekbarstyle=bar,osc-visibility=auto";

using Args = std::vector<std::string>;

struct LineCase {
  std::string name;
  PlayerSettings settings;
  Platform platform;
  Args scripts;
  Args expected;
};

// Makes gtest print only the case name for a failing parameter instead of the struct's bytes.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class CommandLine : public testing::TestWithParam<LineCase> {};

TEST_P(CommandLine, HasItsArgumentsInOrder) {
  const auto& c = GetParam();
  EXPECT_EQ(build_command_line("mpv", kSock, c.settings, c.platform, c.scripts), c.expected);
}

// The six arguments every line starts with, whatever the settings, with the executable name first.
const Args kHead = {"mpv", "--input-ipc-server=" + kSock, "--image-display-duration=inf", "--idle=yes", "--no-terminal",
                    "--on-all-workspaces"};

// Lets each row spell out only what follows the fixed head.
Args head_plus(const Args& rest) {
  Args all = kHead;
  all.insert(all.end(), rest.begin(), rest.end());
  return all;
}

// The rows fix the order after the head: --hwdec (left out when hw is 0), save-position, OSC,
// --ontop (left out when ontop is 0), geometry, scripts, size option, the three Darwin options,
// and the dedicated GPU option last when hw is 2. Default settings give hwdec on, right-top
// geometry, a 20% autofit and on-top.
INSTANTIATE_TEST_SUITE_P(
    Settings, CommandLine,
    testing::Values(
        LineCase{"defaults_on_linux", {}, Platform::Others, {},
                 head_plus({"--hwdec=yes", "--save-position-on-quit=yes", kOsc, "--ontop", "--geometry=98%:5%",
                            "--autofit=20%"})},
        LineCase{"hardware_decoding_off", {.hw = 0}, Platform::Others, {},
                 head_plus({"--save-position-on-quit=yes", kOsc, "--ontop", "--geometry=98%:5%", "--autofit=20%"})},
        LineCase{"forced_gpu_is_last_on_every_system", {.hw = 2}, Platform::Others, {},
                 head_plus({"--hwdec=yes", "--save-position-on-quit=yes", kOsc, "--ontop", "--geometry=98%:5%",
                            "--autofit=20%", "--macos-force-dedicated-gpu=yes"})},
        LineCase{"not_on_top_fullscreen_left_bottom", {.size = 4, .position = 1, .ontop = 0}, Platform::Others, {},
                 head_plus({"--hwdec=yes", "--save-position-on-quit=yes", kOsc, "--geometry=2%:98%", "--fullscreen"})},
        LineCase{"scripts_between_geometry_and_size", {.size = 3}, Platform::Others, {"/s/a.lua", "/s/b.lua"},
                 head_plus({"--hwdec=yes", "--save-position-on-quit=yes", kOsc, "--ontop", "--geometry=98%:5%",
                            "--script=/s/a.lua", "--script=/s/b.lua", "--autofit-larger=90%"})},
        LineCase{"macos_adds_its_three_before_forced_gpu", {.hw = 2, .size = 9}, Platform::Darwin, {},
                 head_plus({"--hwdec=yes", "--save-position-on-quit=yes", kOsc, "--ontop", "--geometry=98%:5%",
                            "--ontop-level=system", "--on-all-workspaces", "--macos-app-activation-policy=accessory",
                            "--macos-force-dedicated-gpu=yes"})}),
    [](const auto& info) { return info.param.name; });

// rfind from position 0 matches only at the start. The first argument with that prefix is
// returned, or an empty string when none matches.
std::string option_at(const Args& argv, const std::string& prefix) {
  for (const auto& a : argv) {
    if (a.rfind(prefix, 0) == 0) return a;
  }
  return "";
}

// Positions 0 to 4 map to left-top, left-bottom, right-top, right-bottom and centre. Any other
// value, including 5 and -1, falls back to the right-top geometry that position 2 also gives.
TEST(CommandLineTables, PositionGivesGeometryAndUnknownFallsBackToRightTop) {
  const std::vector<std::pair<long long, std::string>> cases = {
      {0, "--geometry=2%:5%"},   {1, "--geometry=2%:98%"},  {2, "--geometry=98%:5%"}, {3, "--geometry=98%:98%"},
      {4, "--geometry=50%:50%"}, {5, "--geometry=98%:5%"},  {-1, "--geometry=98%:5%"}};
  for (const auto& [position, expected] : cases) {
    const auto argv = build_command_line("mpv", kSock, {.position = position}, Platform::Others, {});
    EXPECT_EQ(option_at(argv, "--geometry="), expected) << "position " << position;
  }
}

TEST(CommandLineTables, SizeGivesOneSizeOptionOrNone) {
  const std::vector<std::pair<long long, Args>> cases = {
      {0, {"--autofit=15%"}}, {1, {"--autofit=20%"}}, {2, {"--autofit=40%"}}, {3, {"--autofit-larger=90%"}},
      {4, {"--fullscreen"}},  {5, {}},                {-1, {}}};
  for (const auto& [size, expected] : cases) {
    const auto argv = build_command_line("mpv", kSock, {.size = size}, Platform::Others, {});
    // With default settings the size option comes last. The six head arguments plus hwdec,
    // save-position, OSC, ontop and geometry make 11, so index 11 onward is just the size option,
    // or nothing for the out-of-range sizes 5 and -1.
    const Args after_geometry(argv.begin() + 11, argv.end());
    EXPECT_EQ(after_geometry, expected) << "size " << size;
  }
}

TEST(Scripts, OnlyLowerCaseLuaEntriesWithFullPaths) {
  const auto dir = std::filesystem::temp_directory_path() / ("tolvex-scripts-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Only a.lua qualifies: b.txt has another extension, c.LUA is upper case, and .lua.bak does not
  // end in .lua. The content only makes the files exist.
  for (const char* name : {"a.lua", "b.txt", "c.LUA", ".lua.bak"}) std::ofstream(dir / name) << "--";
  EXPECT_EQ(list_scripts(dir), Args{(dir / "a.lua").string()});
  std::filesystem::remove_all(dir);
  // A directory that no longer exists yields an empty list instead of an exception.
  EXPECT_TRUE(list_scripts(dir).empty());
}

// The name is tolvex_mpvsocket, then the process id, a dash and n. XDG_RUNTIME_DIR is used when it
// is set, absolute and not too long, and its trailing slash is not doubled. Empty, relative or
// overlong values fall back to /tmp. Darwin follows the same rule, while Win32 ignores the
// environment and uses the named-pipe prefix.
TEST(Endpoint, RuntimeDirectoryWhenUsableElseTmpAndAPipeOnWindows) {
  // A 121-character directory, which the cases show is long enough to force the /tmp fallback.
  const std::string long_dir = "/" + std::string(120, 'd');
  const struct {
    Platform platform;
    Environment env;
    int n;
    std::string expected;
  } cases[] = {
      {Platform::Others, {{"XDG_RUNTIME_DIR", "/run/user/1000"}}, 42, "/run/user/1000/tolvex_mpvsocket4321-42"},
      {Platform::Others, {{"XDG_RUNTIME_DIR", "/run/user/1000/"}}, 0, "/run/user/1000/tolvex_mpvsocket4321-0"},
      {Platform::Others, {}, 9999, "/tmp/tolvex_mpvsocket4321-9999"},
      {Platform::Others, {{"XDG_RUNTIME_DIR", ""}}, 7, "/tmp/tolvex_mpvsocket4321-7"},
      {Platform::Others, {{"XDG_RUNTIME_DIR", "run/user"}}, 7, "/tmp/tolvex_mpvsocket4321-7"},
      {Platform::Others, {{"XDG_RUNTIME_DIR", long_dir}}, 7, "/tmp/tolvex_mpvsocket4321-7"},
      {Platform::Darwin, {{"XDG_RUNTIME_DIR", "/run/user/501"}}, 7, "/run/user/501/tolvex_mpvsocket4321-7"},
      {Platform::Win32, {{"XDG_RUNTIME_DIR", "/run/user/1000"}}, 42, "\\\\.\\pipe\\tolvex_mpvsocket4321-42"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ipc_endpoint_name(4321, c.n, c.platform, c.env), c.expected);
  }
}

// choose_ipc_endpoint keeps drawing names until taken says the path is free. After 100 taken draws
// it throws runtime_error.
TEST(Endpoint, ANameWhosePathExistsIsNeverTaken) {
  const struct {
    const char* what;
    std::vector<std::string> draws;
    std::set<std::string> existing;
    std::string expected;  // empty: no name found
  } cases[] = {
      {"free at once", {"a", "b"}, {}, "a"},
      {"a path left behind is skipped", {"a", "b"}, {"a"}, "b"},
      {"the same taken number drawn again", {"a", "a", "a", "c"}, {"a"}, "c"},
      {"every draw taken", {"a"}, {"a"}, ""},
  };
  for (const auto& c : cases) {
    size_t next = 0;
    // Hands out the draws in order, then repeats the last one forever, so "every draw taken" keeps
    // producing "a" until the attempt limit. next counts the calls.
    const auto draw = [&] { return c.draws[std::min(next++, c.draws.size() - 1)]; };
    const auto taken = [&](const std::string& name) { return c.existing.contains(name); };
    if (c.expected.empty()) {
      EXPECT_THROW(choose_ipc_endpoint(draw, taken), std::runtime_error) << c.what;
      // Exactly 100 draws are made before giving up, neither fewer nor more.
      EXPECT_EQ(next, 100u) << c.what;
    } else {
      EXPECT_EQ(choose_ipc_endpoint(draw, taken), c.expected) << c.what;
    }
  }
}

}  // namespace
}  // namespace mpv
