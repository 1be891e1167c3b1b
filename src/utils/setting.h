#pragma once
// The process-wide settings store and identity source: the settings file, version, server
// token, friendly name, device id, port, resource paths, child environment, the network
// interfaces served, and the service's state and restart.

#include "utils/address.h"
#include "utils/environment.h"
#include "utils/platform.h"
#include "utils/setting_property.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Runs a program with its arguments and gives its exit status and trimmed output, as
// Setting::system_shell does; tests pass a recording one.
using SystemShell = std::function<std::pair<int, std::string>(const std::vector<std::string>&)>;

// What the command line chose for this run only; never written to the settings file.
struct RunOverrides {
  std::optional<std::string> friendly_name;  // above every other name
  std::optional<int> port;                   // bound as it is: no fallback, not saved, same identity
  std::optional<std::vector<std::string>> interfaces;  // served instead of the saved choice
};

class Setting {
 public:
  // The settings map: read from the file when empty, and the version on first use.
  static nlohmann::json load();
  static void reload();
  // Writes the whole map to the settings file (temporary file, then rename). A failure leaves
  // the file as it was, is logged and published as an "Error" notification, and gives false.
  static bool save();

  // The stored value, or `fallback` stored in memory (not saved) and returned.
  static nlohmann::json get(std::string_view key, const nlohmann::json& fallback = 1);
  static nlohmann::json get(SettingKey key, const nlohmann::json& fallback = 1) { return get(key.name, fallback); }
  // Typed reads: a stored value of another kind reads as the fallback, with a log line.
  static long long get_int(SettingKey key, long long fallback);
  static std::string get_string(SettingKey key, const std::string& fallback);
  static std::vector<std::string> get_string_list(SettingKey key);

  // Stores the value and saves; false when the save failed (the value stays in memory).
  static bool set(std::string_view key, const nlohmann::json& value);
  static bool set(SettingKey key, const nlohmann::json& value) { return set(key.name, value); }
  // Adds `item` to the list under `key` unless it is there (a value that is no list becomes
  // one), and saves; false when the save failed.
  static bool add_to_list(SettingKey key, const std::string& item);

  // The whole map, for the settings web API, and its wholesale replacement (then saved; false
  // when that failed).
  static nlohmann::json get_all();
  static bool replace_all(const nlohmann::json& settings);

  static std::string get_version();
  static std::string get_system();
  static std::string get_system_version();
  static std::string get_server_info();
  static std::string get_friendly_name();
  static void set_temp_friendly_name(const std::string& name);
  static std::string get_usn(bool refresh = false);
  static int get_port();

  static std::filesystem::path get_base_path(const std::filesystem::path& path = ".");
  static Environment get_system_env();
  static std::string load_xml(const std::filesystem::path& path);
  // Runs a program directly (never through a shell); its exit status and trimmed output.
  static std::pair<int, std::string> system_shell(const std::vector<std::string>& command);

  // Network interfaces served: gateway interfaces plus Additional_Interfaces, less Blocked.
  static AddressSet get_ip();
  static bool is_ip_changed();
  // The served addresses as they are now, leaving the ones remembered for is_ip_changed alone.
  static AddressSet current_ip();

  // The service's state, read and driven through the bus.
  static bool is_service_running();
  // Waits while the service is starting, then ends it on the calling thread; returns once the
  // exit has run. Never call it on a thread that a stop subscriber waits for: those ask the
  // bus with request_exit() instead.
  static void stop_service();
  // Ends the service and replaces the process by a fresh start; returns at once, the work
  // runs on the bus's thread (a failure there is logged and the program then ends).
  static void restart();

  static void set_run_overrides(RunOverrides overrides);
  static RunOverrides run_overrides();

  // The user's language as a locale name such as "zh_CN"; "en_US" when it cannot be read.
  static std::string get_locale(Platform platform = utils::current_platform());
  // Adds the program to (true) or removes it from the programs started at login: code 0 on
  // success, otherwise a message for the user (to be translated by the caller).
  static std::pair<int, std::string> set_start_at_login(bool launch, Platform platform = utils::current_platform());

  static std::string mpv_default_path();
  static void set_mpv_default_path(const std::string& path);
};

// SETTING_DIR: the per-user configuration directory of the program, or the one the command line
// chose; set it before anything reads settings.
std::filesystem::path setting_dir();
void set_setting_dir(std::filesystem::path dir);
std::filesystem::path setting_dir_for(Platform platform, const Environment& env);
std::filesystem::path setting_file_path();

// The resource file paths under the resource directory.
struct XMLPath {
  static std::filesystem::path BASE_PATH();
  static std::filesystem::path DESCRIPTION();
  static std::filesystem::path AV_TRANSPORT();
  static std::filesystem::path CONNECTION_MANAGER();
  static std::filesystem::path RENDERING_CONTROL();
  static std::filesystem::path SETTING_PAGE();
  static std::filesystem::path PROTOCOL_INFO();
};

// The settings file text: keys sorted, 4-space indent, ASCII only, no final line break.
std::string serialize_settings(const nlohmann::json& settings);
// The settings held in a settings file's text; throws when it is not JSON, nests too deep or
// is no object.
nlohmann::json parse_settings(std::string_view text);

// The locale name from LANGUAGE / LANG as the entry uses it ("zh_CN" from "zh_CN.UTF-8:en").
std::string locale_from_env(const Environment& env);

// What the platforms tell of the user's language, gathered so that the choice is tested anywhere.
struct LocaleSources {
  Environment env;                                 // LANGUAGE and LANG, elsewhere than macOS and Windows
  SystemShell shell;                               // runs osascript on macOS
  std::optional<std::string> windows_ui_language;  // Windows' name of the interface language, "zh-CN"
};
std::string choose_locale(Platform platform, const LocaleSources& sources);

// The interface names to serve, from the settings lists and the gateway routes' interfaces.
std::vector<std::string> choose_interfaces(const std::vector<std::string>& additional,
                                           const std::vector<std::string>& gateway_interfaces,
                                           const std::vector<std::string>& blocked);
