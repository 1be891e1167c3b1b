/*
 * Turns the program's start at login on or off for the running platform.
 * Setting::set_start_at_login picks the route: on macOS mac_login_item lists the login items with
 * osascript, then adds or deletes one named after the bundle; on Windows the Run key is set;
 * elsewhere xdg_autostart writes or removes a desktop entry under the XDG config directory. Each
 * route answers with a status and a message, and status 0 with kAlreadyIn or kAlreadyOut means
 * nothing needed changing.
 */
#include "utils/start_at_login.h"

#include "log/log.h"
#include "utils/platform.h"
#include "utils/text.h"
#include "utils/translatable.h"
#include "utils/windows.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <vector>

namespace utils {

namespace {

// Both "already" answers go out with status 0: the item was already as asked, so nothing changed
// and the caller sees no failure.
const char* const kAlreadyIn = N_("Tolvex is already in login items.");
const char* const kAlreadyOut = N_("Tolvex is already not in login items.");

// A text as an AppleScript string literal's content: a quote or backslash in a bundle's name
// would otherwise end the literal and run the rest as script.
std::string applescript_text(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Example: a name a"b becomes a\"b inside the literal.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// Splits osascript's comma-separated answer into trimmed names, so "A, B" gives "A" and "B"; an
// empty answer gives one empty name.
std::vector<std::string> split_names(const std::string& listing) {
  std::vector<std::string> names;
  size_t start = 0;
  for (;;) {
    const size_t comma = listing.find(',', start);
    // With no further comma the length stays npos, so substr takes the rest of the listing.
    names.push_back(trim(std::string_view(listing).substr(start, comma == std::string::npos ? comma : comma - start)));
    if (comma == std::string::npos) return names;
    start = comma + 1;
  }
}

std::pair<int, std::string> osascript(const SystemShell& shell, const std::string& script) {
  return shell({"osascript", "-e", script});
}

}  // namespace

std::pair<int, std::string> mac_login_item(bool launch, const std::string& bundle, const SystemShell& shell) {
  // Only a bundle under /Applications is registered; any other path fails with status 1 before
  // System Events is asked.
  if (!bundle.starts_with("/Applications")) return {1, N_("You need move Tolvex.app to Applications folder.")};
  const std::string file = std::filesystem::path(bundle).filename().string();
  // The item's name is the file name up to its first dot, so "/Applications/Tolvex.app" gives
  // "Tolvex".
  const std::string name = file.substr(0, file.find('.'));

  const auto [status, listing] =
      osascript(shell, R"(tell application "System Events" to get the name of every login item)");
  // The add or the delete runs only after the current names are known, so an item that is already
  // present is not added twice.
  if (status == 1) return {1, N_("Cannot access System Events.")};
  const auto names = split_names(listing);
  // The match is exact and case-sensitive on the whole name.
  const bool present = std::find(names.begin(), names.end(), name) != names.end();

  if (launch) {
    if (present) return {0, kAlreadyIn};
    // The result of the add, its status and trimmed output, goes back to the caller unchanged.
    return osascript(shell, fmt::format(R"(tell application "System Events" to make login item at end with )"
                                        R"(properties {{name: "{}",path:"{}", hidden:false}})",
                                        applescript_text(name), applescript_text(bundle)));
  }
  if (!present) return {0, kAlreadyOut};
  return osascript(shell, fmt::format(R"(tell application "System Events" to delete login item "{}")",
                                      applescript_text(name)));
}

std::filesystem::path bundle_of(const std::filesystem::path& program) {
  // Walks up the ancestors until the root, whose relative path is empty. Example:
  // "/Applications/Tolvex.app/Contents/MacOS/Tolvex" stops at "/Applications/Tolvex.app".
  for (auto dir = program.parent_path(); dir.has_relative_path(); dir = dir.parent_path()) {
    if (dir.extension() == ".app") return dir;
  }
  return program.parent_path();
}

std::filesystem::path autostart_entry_path(const Environment& env) {
  const auto config = env.find("XDG_CONFIG_HOME");
  const auto home = env.find("HOME");
  // An empty XDG_CONFIG_HOME counts as unset; if HOME is also missing, the base is the relative
  // ".config".
  const std::filesystem::path base = config != env.end() && !config->second.empty()
                                         ? std::filesystem::path(config->second)
                                         : std::filesystem::path(home == env.end() ? "" : home->second) / ".config";
  return base / "autostart" / "tolvex.desktop";
}

std::string desktop_exec_argument(std::string_view argument) {
  // Inside the quotes ", `, $ and \ take a backslash; "%" is doubled so it is no field code.
  // The key's value is then escaped as any string value is, so each backslash doubles again.
  std::string quoted = "\"";
  // Example: /opt/a$b becomes "/opt/a\$b" after this pass, then "/opt/a\\$b" after the second
  // pass; 50% becomes "50%%".
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string value;
  // The second pass applies the desktop entry's string-value escapes, and it covers the
  // backslashes added by the first pass too.
  for (char c : quoted) {
    switch (c) {
      case '\\': value += "\\\\"; break;
      case '\n': value += "\\n"; break;
      case '\t': value += "\\t"; break;
      case '\r': value += "\\r"; break;
      default: value += c;
    }
  }
  return value;
}

std::string autostart_entry(const std::filesystem::path& program) {
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Tolvex\n"
      "Comment=Receive media cast from phones and other control points\n"
      "Exec={}\n"
      "Icon=tolvex\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      desktop_exec_argument(program.string()));
}

std::pair<int, std::string> xdg_autostart(bool launch, const std::filesystem::path& entry,
                                          const std::filesystem::path& program) {
  try {
    // An error from the existence check, the read, the write or the remove lands in the catch
    // below.
    const bool present = std::filesystem::exists(entry);
    if (launch) {
      const auto text = autostart_entry(program);
      // An entry that names another program (an older installation) is replaced.
      if (present && read_file(entry) == text) return {0, kAlreadyIn};
      // The replace is atomic, so a session reading the autostart directory never sees half an
      // entry.
      write_file_atomically(entry, text);
      return {0, ""};
    }
    if (!present) return {0, kAlreadyOut};
    std::filesystem::remove(entry);
    return {0, ""};
  } catch (const std::exception& e) {
    // The path and the system's reason go only to the log; the caller gets status 1 and a
    // translatable message.
    logging::get("Utils")->error("Cannot {} {}: {}", launch ? "write" : "remove", entry.string(), e.what());
    return {1, launch ? N_("Cannot add Tolvex to the programs started at login.")
                      : N_("Cannot remove Tolvex from the programs started at login.")};
  }
}

}  // namespace utils

std::pair<int, std::string> Setting::set_start_at_login(bool launch, Platform platform) {
  try {
    switch (platform) {
      case Platform::Darwin:
        // The path registered is the .app bundle, not the executable inside it, and osascript runs
        // through the system shell.
        return utils::mac_login_item(launch, utils::bundle_of(utils::executable_path()).string(),
                                     &Setting::system_shell);
      case Platform::Win32: return utils::windows::set_run_key(launch);
      // No return here: Others leaves the switch and falls through to the XDG route below.
      case Platform::Others: break;
    }
    return utils::xdg_autostart(launch, utils::autostart_entry_path(current_environment()), utils::executable_path());
  } catch (const std::exception& e) {
    // osascript that cannot be started, or no path for the running program.
    logging::get("Utils")->error("start at login: {}", e.what());
    return {1, N_("Cannot change the programs started at login.")};
  }
}
