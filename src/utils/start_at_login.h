#pragma once
// Starting the program at login, per platform: macOS login items through osascript, and the
// XDG autostart entry of Linux desktops. Setting::set_start_at_login chooses among them.

#include "utils/environment.h"
#include "utils/setting.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace utils {

// The login item of the application bundle at `bundle`, listed, added and removed with
// osascript run through `shell`.
std::pair<int, std::string> mac_login_item(bool launch, const std::string& bundle, const SystemShell& shell);

// The bundle holding `program` (its nearest ancestor named *.app), else the program's directory.
std::filesystem::path bundle_of(const std::filesystem::path& program);

// $XDG_CONFIG_HOME/autostart/tolvex.desktop, or under ~/.config when that is unset or empty.
std::filesystem::path autostart_entry_path(const Environment& env);

// The desktop entry that starts `program` at login.
std::string autostart_entry(const std::filesystem::path& program);

// `argument` as one argument of a desktop entry's Exec key, quoted and escaped.
std::string desktop_exec_argument(std::string_view argument);

// Writes or removes the autostart entry at `entry` that starts `program`.
std::pair<int, std::string> xdg_autostart(bool launch, const std::filesystem::path& entry,
                                          const std::filesystem::path& program);

}  // namespace utils
