// Starting at login: the macOS login item driven through a recording shell, the Windows
// refusal off Windows, and the XDG autostart entry written into a temporary directory.

#include "support/temp_dir.h"
#include "utils/setting.h"
#include "utils/start_at_login.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using Result = std::pair<int, std::string>;
using Command = std::vector<std::string>;

// Answers osascript calls in order and keeps the scripts it was given.
struct RecordingShell {
  // Canned results, handed out in call order.
  std::vector<Result> answers;
  // The script text of each call, in order.
  std::vector<std::string> scripts;

  // The returned lambda captures this, so the RecordingShell must outlive it. A call past the last
  // answer throws, which fails the case.
  SystemShell shell() {
    return [this](const Command& command) {
      EXPECT_EQ(command.size(), 3u);
      EXPECT_EQ(command.at(0), "osascript");
      EXPECT_EQ(command.at(1), "-e");
      scripts.push_back(command.at(2));
      if (scripts.size() > answers.size()) throw std::runtime_error("unexpected osascript call");
      return answers[scripts.size() - 1];
    };
  }
};

// The listing script, run first in every case that gets past the bundle location check.
const std::string kList = R"(tell application "System Events" to get the name of every login item)";

struct MacCase {
  const char* name;
  bool launch;
  std::string bundle;
  std::vector<Result> answers;
  Result expected;
  std::vector<std::string> scripts;
};

TEST(MacLoginItem, ListsThenAddsOrRemovesByName) {
  const std::string add =
      R"(tell application "System Events" to make login item at end with properties {name: "Tolvex",path:"/Applications/Tolvex.app", hidden:false})";
  const std::string remove = R"(tell application "System Events" to delete login item "Tolvex")";
  // A bundle outside /Applications is refused before any script runs. A failed listing gives an
  // access message. The name must match a whole comma-separated entry with blanks trimmed, so
  // Tolvex Helper does not count. Add and remove results pass through as returned.
  const MacCase cases[] = {
      {"outside /Applications", true, "/Users/me/Applications/Tolvex.app", {},
       {1, "You need move Tolvex.app to Applications folder."}, {}},
      {"System Events refused", true, "/Applications/Tolvex.app", {{1, "not allowed"}},
       {1, "Cannot access System Events."}, {kList}},
      {"already in", true, "/Applications/Tolvex.app", {{0, "Safari, Tolvex ,Mail"}},
       {0, "Tolvex is already in login items."}, {kList}},
      {"added", true, "/Applications/Tolvex.app", {{0, "Safari"}, {0, "login item Tolvex"}},
       {0, "login item Tolvex"}, {kList, add}},
      {"adding fails with its status", true, "/Applications/Tolvex.app", {{0, ""}, {2, "execution error"}},
       {2, "execution error"}, {kList, add}},
      {"already not in", false, "/Applications/Tolvex.app", {{0, "Safari, Tolvex Helper"}},
       {0, "Tolvex is already not in login items."}, {kList}},
      {"removed", false, "/Applications/Tolvex.app", {{0, "Tolvex"}, {0, ""}}, {0, ""}, {kList, remove}},
      {"a quote in the name stays inside the literal", true, "/Applications/My \"X\".v2.app", {{0, ""}, {0, ""}},
       {0, ""},
       {kList, R"(tell application "System Events" to make login item at end with properties {name: "My \"X\"",path:"/Applications/My \"X\".v2.app", hidden:false})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingShell shell{c.answers, {}};
    EXPECT_EQ(utils::mac_login_item(c.launch, c.bundle, shell.shell()), c.expected);
    EXPECT_EQ(shell.scripts, c.scripts);
  }
}

TEST(MacLoginItem, BundleIsTheEnclosingApp) {
  // The bundle is found by going up from the executable past Contents/MacOS to the .app. Outside a
  // bundle the result is the executable's directory.
  EXPECT_EQ(utils::bundle_of("/Applications/Tolvex.app/Contents/MacOS/tolvex"), "/Applications/Tolvex.app");
  EXPECT_EQ(utils::bundle_of("/usr/local/bin/tolvex"), "/usr/local/bin");
}

TEST(StartAtLogin, WindowsRefusesOutsideThePackagedProgram) {
  // Asked for Win32, the call refuses with status 1 whatever the host platform is.
  EXPECT_EQ(Setting::set_start_at_login(true, Platform::Win32), (Result{1, "Not support to set start at login."}));
}

TEST(AutostartEntry, PathFollowsXdgConfigHome) {
  EXPECT_EQ(utils::autostart_entry_path({{"XDG_CONFIG_HOME", "/x/cfg"}, {"HOME", "/home/u"}}),
            "/x/cfg/autostart/tolvex.desktop");
  // An empty XDG_CONFIG_HOME counts as unset and falls back to HOME/.config.
  EXPECT_EQ(utils::autostart_entry_path({{"XDG_CONFIG_HOME", ""}, {"HOME", "/home/u"}}),
            "/home/u/.config/autostart/tolvex.desktop");
  EXPECT_EQ(utils::autostart_entry_path({{"HOME", "/home/u"}}), "/home/u/.config/autostart/tolvex.desktop");
}

TEST(AutostartEntry, ExecArgumentIsQuotedAndEscaped) {
  // The path goes in double quotes, and quote, backtick and dollar each get a backslash. That
  // backslash and any literal one are then doubled for the desktop file's string escaping, and %
  // is doubled.
  const std::pair<const char*, const char*> cases[] = {
      {"/usr/bin/tolvex", R"("/usr/bin/tolvex")"},
      {"/opt/My Apps/tolvex", R"("/opt/My Apps/tolvex")"},
      {R"(/opt/a"b`c$d/tolvex)", R"("/opt/a\\"b\\`c\\$d/tolvex")"},
      {R"(/opt/back\slash/tolvex)", R"("/opt/back\\\\slash/tolvex")"},
      {"/opt/100%/tolvex", R"("/opt/100%%/tolvex")"},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(utils::desktop_exec_argument(path), expected) << path;
}

class XdgAutostart : public ::testing::Test {
 protected:
  test_support::TempDir dir;
  // The autostart directory under the temporary directory does not exist yet, so the first enable
  // has to create it.
  std::filesystem::path entry = dir.path() / "autostart" / "tolvex.desktop";

  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
};

TEST_F(XdgAutostart, EntriesAreValidDesktopFiles) {
  // The second program holds every character the Exec quoting treats specially.
  for (const char* program : {"/usr/bin/tolvex", R"(/opt/My "Apps"/$HOME/100%/back\slash/tolvex)"}) {
    SCOPED_TRACE(program);
    ASSERT_EQ(utils::xdg_autostart(true, entry, program), (Result{0, ""}));
    // desktop-file-validate prints nothing and exits 0 for a valid entry.
    const auto [status, output] = Setting::system_shell({"desktop-file-validate", entry.string()});
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(output, "");
    const auto text = read(entry);
    for (const char* line : {"Type=Application\n", "Name=Tolvex\n", "X-GNOME-Autostart-enabled=true\n"}) {
      EXPECT_NE(text.find(line), std::string::npos) << line;
    }
    // The Exec line must hold exactly the quoted argument on a line of its own.
    EXPECT_NE(text.find("\nExec=" + utils::desktop_exec_argument(program) + "\n"), std::string::npos) << text;
  }
}

TEST_F(XdgAutostart, EnableAndDisableSayWhenNothingChanges) {
  // Disabling an absent entry or enabling one that already matches returns status 0 with a
  // message, while a real change returns an empty message.
  EXPECT_EQ(utils::xdg_autostart(false, entry, "/usr/bin/tolvex"), (Result{0, "Tolvex is already not in login items."}));
  EXPECT_EQ(utils::xdg_autostart(true, entry, "/usr/bin/tolvex"), (Result{0, ""}));
  EXPECT_EQ(utils::xdg_autostart(true, entry, "/usr/bin/tolvex"), (Result{0, "Tolvex is already in login items."}));
  // An entry left by an installation elsewhere is brought up to date.
  EXPECT_EQ(utils::xdg_autostart(true, entry, "/opt/tolvex/bin/tolvex"), (Result{0, ""}));
  // An entry for a different program is rewritten to the one built for the new path.
  EXPECT_EQ(read(entry), utils::autostart_entry("/opt/tolvex/bin/tolvex"));
  EXPECT_EQ(utils::xdg_autostart(false, entry, "/opt/tolvex/bin/tolvex"), (Result{0, ""}));
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_EQ(utils::xdg_autostart(false, entry, "/opt/tolvex/bin/tolvex"),
            (Result{0, "Tolvex is already not in login items."}));
}

TEST_F(XdgAutostart, UnwritablePlaceGivesAMessage) {
  // A file where the directory should be stops even root.
  std::ofstream(dir.path() / "autostart") << "not a directory";
  // Creating the autostart directory fails because a regular file holds its name, so enabling
  // returns status 1 with the add message.
  EXPECT_EQ(utils::xdg_autostart(true, entry, "/usr/bin/tolvex"),
            (Result{1, "Cannot add Tolvex to the programs started at login."}));

  std::filesystem::remove(dir.path() / "autostart");
  // A non-empty directory at the entry path cannot be removed, so disabling returns the remove
  // message.
  std::filesystem::create_directories(entry / "something");
  EXPECT_EQ(utils::xdg_autostart(false, entry, "/usr/bin/tolvex"),
            (Result{1, "Cannot remove Tolvex from the programs started at login."}));
}

TEST_F(XdgAutostart, SettingWritesTheRunningProgram) {
  // The variable's old value is kept and restored at the end, so other tests in this process see
  // it unchanged.
  const char* old = ::getenv("XDG_CONFIG_HOME");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  EXPECT_EQ(Setting::set_start_at_login(true, Platform::Others), (Result{0, ""}));
  // set_start_at_login writes an entry for the running executable, which is read here from
  // /proc/self/exe.
  EXPECT_EQ(read(entry), utils::autostart_entry(std::filesystem::read_symlink("/proc/self/exe")));
  EXPECT_EQ(Setting::set_start_at_login(false, Platform::Others), (Result{0, ""}));
  EXPECT_FALSE(std::filesystem::exists(entry));
  if (saved) {
    ::setenv("XDG_CONFIG_HOME", saved->c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
}

}  // namespace
