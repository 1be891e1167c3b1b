/*
 * Keeps every setting of the process in one JSON object inside a function-local Store. The object
 * is loaded lazily from the settings file on first use and written back whole after each change.
 * Saving goes through save_locked, which skips a write when the file still holds the bytes and
 * identity it last had and moves a malformed file aside first. save_locked returns its failure so
 * that saved reports it only after the lock is let go. Run-only overrides, the version, the base
 * path and the temporary friendly name live in the same store.
 */
#include "utils/setting.h"

#include "bus/bus_helpers.h"
#include "log/log.h"
#include "utils/bounded_json.h"
#include "utils/text.h"

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>

namespace {

auto logger() { return logging::get("Utils"); }

std::string host_name() {
  char name[256] = {};
  // One byte is held back so the name stays NUL-terminated even when cut short; a failure gives
  // "localhost".
  if (::gethostname(name, sizeof(name) - 1) != 0) return "localhost";
  return name;
}

// Everything the store keeps, under one re-entrant lock.
struct Store {
  // Recursive because load, get and get_string are called again by methods that already hold it,
  // such as get_friendly_name and get_usn.
  std::recursive_mutex mutex;
  nlohmann::json map = nlohmann::json::object();
  std::optional<std::string> version;
  std::optional<std::string> temp_friendly_name;
  RunOverrides run;
  std::optional<std::filesystem::path> base_path;
  bool bad_file_pending = false;  // a malformed settings file waits to be kept aside
  // The file's text and identity as this process last read or wrote it: a save that would
  // write the same bytes over an untouched file is left out (each write waits for the disk).
  struct OnDisk {
    std::filesystem::path path;
    std::string text;
    struct stat identity;
  };
  std::optional<OnDisk> on_disk;
  std::string mpv_default_path = "mpv";
  // Built once with the store, from the host name at that moment.
  const std::string friendly_name = "Tolvex(" + host_name() + ")";
};

Store& store() {
  // Constructed on first use; C++ makes that construction thread-safe.
  static Store s;
  return s;
}

std::string read_version() {
  try {
    return utils::trim(utils::read_file(Setting::get_base_path(".version")));
  } catch (const std::system_error&) {
    // A version file that cannot be read gives "0.0".
    return "0.0";
  }
}

// Moves a malformed settings file aside before it is overwritten; throws when it is there and
// cannot be moved, so that it is never lost.
void keep_bad_file(const std::filesystem::path& path) {
  const auto kept = path.string() + ".bad";
  std::error_code ec;
  std::filesystem::rename(path, kept, ec);
  // No file to move is not a failure.
  if (ec == std::errc::no_such_file_or_directory) return;
  if (ec) throw std::system_error(ec, "cannot keep the malformed settings file as " + kept);
  logger()->error("The malformed settings file was kept as {}", kept);
}

std::optional<struct stat> identity_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

bool same_identity(const struct stat& a, const struct stat& b) {
  // Device, inode, size and both change times must all match, so any rewrite or replacement of the
  // file from elsewhere, even with the same text, counts as a change.
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

void remember_on_disk(Store& s, const std::filesystem::path& path, std::string text) {
  s.on_disk.reset();
  // When stat fails nothing is remembered, so the next save writes.
  if (const auto identity = identity_of(path)) s.on_disk = Store::OnDisk{path, std::move(text), *identity};
}

// Writes the map; the failure's text, or nothing when the file was written (or already held
// exactly these bytes). The caller holds the store's lock and reports a failure once it has
// let go of it.
std::optional<std::string> save_locked(Store& s) {
  try {
    const auto path = setting_file_path();
    auto text = serialize_settings(s.map);
    // A write is skipped only with no pending bad file, the same path, the same text and an
    // identity unchanged since it was recorded.
    if (!s.bad_file_pending && s.on_disk && s.on_disk->path == path && s.on_disk->text == text) {
      const auto now = identity_of(path);
      if (now && same_identity(*now, s.on_disk->identity)) return std::nullopt;
    }
    std::filesystem::create_directories(path.parent_path());
    if (s.bad_file_pending) {
      // Runs before the write so the malformed file is moved rather than overwritten; the flag
      // clears only after the move worked, and a throw keeps it set.
      keep_bad_file(path);
      s.bad_file_pending = false;
    }
    // Forgotten before writing, so a write that throws leaves no record and the next save tries
    // again.
    s.on_disk.reset();
    utils::write_file_atomically(path, text);
    remember_on_disk(s, path, std::move(text));
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

// The user must learn that a change will not outlive the program (a full disk, a read-only
// directory); the file itself is left as it was.
bool saved(const std::optional<std::string>& failure) {
  if (!failure) return true;
  report_error("Cannot save the settings: " + *failure, std::nullopt);
  return false;
}

}  // namespace

std::filesystem::path setting_dir_for(Platform platform, const Environment& env) {
  auto var = [&](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    return it == env.end() ? std::nullopt : std::optional(it->second);
  };
  // A missing HOME gives an empty path, making the result relative.
  const std::filesystem::path home = var("HOME").value_or("");
  switch (platform) {
    case Platform::Darwin: return home / "Library" / "Application Support" / "Tolvex";
    case Platform::Win32: return std::filesystem::path(var("LOCALAPPDATA").value_or("")) / "Tolvex" / "Tolvex";
    case Platform::Others: break;
  }
  const auto config = var("XDG_CONFIG_HOME");
  // An empty XDG_CONFIG_HOME counts as unset: HOME=/home/a with none set gives
  // /home/a/.config/Tolvex.
  return (config && !config->empty() ? std::filesystem::path(*config) : home / ".config") / "Tolvex";
}

namespace {

std::optional<std::filesystem::path>& chosen_setting_dir() {
  static std::optional<std::filesystem::path> dir;
  return dir;
}

}  // namespace

std::filesystem::path setting_dir() {
  if (const auto& chosen = chosen_setting_dir()) return *chosen;
  return setting_dir_for(utils::current_platform(), current_environment());
}

// Set once on the main thread before any other thread starts, then only read.
void set_setting_dir(std::filesystem::path dir) { chosen_setting_dir() = std::move(dir); }

std::filesystem::path setting_file_path() { return setting_dir() / "tolvex_setting.json"; }

std::string serialize_settings(const nlohmann::json& settings) {
  // ensure_ascii is on, and invalid UTF-8 is replaced instead of throwing.
  return settings.dump(4, ' ', true, nlohmann::json::error_handler_t::replace);
}

nlohmann::json parse_settings(std::string_view text) {
  auto parsed = utils::parse_bounded_json(text);
  if (!parsed.is_object()) throw std::runtime_error("the settings file does not hold a JSON object");
  return parsed;
}

nlohmann::json Setting::load() {
  auto& s = store();
  std::lock_guard lock(s.mutex);
  logging::get("Utils")->info("Load Setting");
  if (!s.version) s.version = read_version();
  // An empty map means not loaded; a missing file leaves it empty, so the next access looks for
  // the file again.
  if (s.map.empty()) {
    const auto path = setting_file_path();
    s.on_disk.reset();
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) {
      try {
        auto text = utils::read_file(path);
        s.map = parse_settings(text);
        remember_on_disk(s, path, std::move(text));
        logger()->error("{}", s.map.dump());
      } catch (const std::exception& e) {
        // A file that cannot be read or parsed leaves an empty map and marks the file to be moved
        // aside by the next save, so that save does not overwrite it.
        logger()->error("Cannot load settings file {}: {}", path.string(), e.what());
        s.map = nlohmann::json::object();
        s.bad_file_pending = true;
      }
    }
  }
  return s.map;
}

void Setting::reload() {
  auto& s = store();
  std::lock_guard lock(s.mutex);
  // Emptying the map forces load to read the file; the flag is cleared because load sets it again
  // if the file is still malformed.
  s.map = nlohmann::json::object();
  s.bad_file_pending = false;
  load();
}

bool Setting::save() {
  auto& s = store();
  std::optional<std::string> failure;
  {
    std::lock_guard lock(s.mutex);
    // The lock covers only the write; the report happens outside it.
    failure = save_locked(s);
  }
  return saved(failure);
}

nlohmann::json Setting::get(std::string_view key, const nlohmann::json& fallback) {
  auto& s = store();
  std::lock_guard lock(s.mutex);
  if (s.map.empty()) load();
  const std::string name(key);
  auto it = s.map.find(name);
  if (it != s.map.end()) return *it;
  // The fallback stays in the map unsaved, so later reads see it and the next save writes it.
  s.map[name] = fallback;
  return fallback;
}

long long Setting::get_int(SettingKey key, long long fallback) {
  const auto value = get(key, fallback);
  if (value.is_number_integer()) return value.get<long long>();
  // Booleans read as 1 or 0; anything else, such as the text "8080" or 1.5, gives the fallback.
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  logger()->error("Setting {} holds {} where a whole number belongs; using {}", key.name, value.dump(), fallback);
  return fallback;
}

std::string Setting::get_string(SettingKey key, const std::string& fallback) {
  const auto value = get(key, fallback);
  if (value.is_string()) return value.get<std::string>();
  logger()->error("Setting {} holds {} where a text belongs; using the default", key.name, value.dump());
  return fallback;
}

std::vector<std::string> Setting::get_string_list(SettingKey key) {
  const auto value = get(key, nlohmann::json::array());
  std::vector<std::string> out;
  // Every element must be a string: ["eth0", 3] gives an empty list, not ["eth0"].
  if (value.is_array() &&
      std::all_of(value.begin(), value.end(), [](const nlohmann::json& v) { return v.is_string(); })) {
    for (const auto& v : value) out.push_back(v.get<std::string>());
    return out;
  }
  logger()->error("Setting {} holds {} where a list of names belongs; using an empty list", key.name, value.dump());
  return out;
}

bool Setting::set(std::string_view key, const nlohmann::json& value) {
  auto& s = store();
  std::optional<std::string> failure;
  {
    std::lock_guard lock(s.mutex);
    if (s.map.empty()) load();
    s.map[std::string(key)] = value;
    failure = save_locked(s);
  }
  return saved(failure);
}

bool Setting::add_to_list(SettingKey key, const std::string& item) {
  auto& s = store();
  std::optional<std::string> failure;
  {
    std::lock_guard lock(s.mutex);
    if (s.map.empty()) load();
    auto& list = s.map[std::string(key.name)];
    if (!list.is_array()) list = nlohmann::json::array();
    // Already present: true at once with no save, and the guard releases the lock on this return.
    if (std::find(list.begin(), list.end(), nlohmann::json(item)) != list.end()) return true;
    list.push_back(item);
    failure = save_locked(s);
  }
  return saved(failure);
}

nlohmann::json Setting::get_all() {
  auto& s = store();
  std::lock_guard lock(s.mutex);
  if (s.map.empty()) load();
  return s.map;
}

bool Setting::replace_all(const nlohmann::json& settings) {
  // A non-object is refused before the store is touched.
  if (!settings.is_object()) throw std::invalid_argument("settings must be a JSON object");
  auto& s = store();
  std::optional<std::string> failure;
  {
    std::lock_guard lock(s.mutex);
    // The file is not loaded first; the given object replaces whatever is in memory.
    s.map = settings;
    failure = save_locked(s);
  }
  return saved(failure);
}

std::string Setting::get_version() {
  auto& s = store();
  std::lock_guard lock(s.mutex);
  // The version file alone: --version must not read the settings before --config-dir applies.
  if (!s.version) s.version = read_version();
  return *s.version;
}

// The system does not change under a running program; every NOTIFY and answer names it.
std::string Setting::get_system() {
  static const std::string name = [] {
    struct utsname u {};
    // Computed once per process; a failed uname gives "Linux".
    return std::string(::uname(&u) == 0 ? u.sysname : "Linux");
  }();
  return name;
}

std::string Setting::get_system_version() {
  static const std::string release = [] {
    struct utsname u {};
    return std::string(::uname(&u) == 0 ? u.release : "");
  }();
  return release;
}

std::string Setting::get_server_info() {
  // Reads as <sysname>/<release> UPnP/1.0 Tolvex/<version>.
  return get_system() + "/" + get_system_version() + " UPnP/1.0 Tolvex/" + get_version();
}

std::string Setting::get_friendly_name() {
  auto& s = store();
  std::lock_guard lock(s.mutex);
  // A run-only name wins, then the temporary one, then the saved DLNA_FriendlyName, then the
  // host-based default; empty names are passed over.
  if (s.run.friendly_name && !s.run.friendly_name->empty()) return *s.run.friendly_name;
  if (s.temp_friendly_name && !s.temp_friendly_name->empty()) return *s.temp_friendly_name;
  return get_string(SettingProperty::DLNA_FriendlyName, s.friendly_name);
}

void Setting::set_temp_friendly_name(const std::string& name) {
  auto& s = store();
  std::lock_guard lock(s.mutex);
  s.temp_friendly_name = name;
}

std::string Setting::get_usn(bool refresh) {
  auto& s = store();
  // Made before locking and used as the fallback, so get returning exactly this value means no id
  // was stored.
  const std::string fresh = utils::random_uuid();
  std::optional<std::string> failure;
  {
    std::lock_guard lock(s.mutex);
    if (!refresh) {
      const auto value = get(SettingProperty::USN, fresh);
      // A stored string id is returned unchanged and nothing is saved.
      if (value.is_string() && value.get<std::string>() != fresh) return value.get<std::string>();
      if (!value.is_string()) logger()->error("Setting USN holds {}; a new device id is made", value.dump());
    }
    // Reached on refresh, with no stored id or with a non-string one: the new id is stored and
    // saved.
    s.map[std::string(SettingProperty::USN.name)] = fresh;
    failure = save_locked(s);
  }
  // A failed save is reported, yet the new id is still returned and kept in memory.
  saved(failure);
  return fresh;
}

int Setting::get_port() {
  // A run-only port is used as given, without the range check.
  if (const auto port = run_overrides().port) return *port;
  const long long port = get_int(SettingProperty::ApplicationPort, DEFAULT_PORT);
  // 0 to 65535 passes; -1 or 70000 gives DEFAULT_PORT with a log line.
  if (port < 0 || port > 65535) {
    logger()->error("Setting ApplicationPort holds {}, which is no port; using {}", port, DEFAULT_PORT);
    return DEFAULT_PORT;
  }
  return static_cast<int>(port);
}

std::filesystem::path Setting::get_base_path(const std::filesystem::path& path) {
  auto& s = store();
  std::lock_guard lock(s.mutex);
  if (!s.base_path) {
    // Installed and build trees alike: <prefix>/bin/<program> and <prefix>/share/tolvex.
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    // /usr/bin/tolvex gives /usr/share/tolvex; when /proc/self/exe cannot be read, the current
    // directory at the first call is used and kept.
    s.base_path = ec ? std::filesystem::current_path() : (exe.parent_path().parent_path() / "share" / "tolvex");
  }
  return (*s.base_path / path).lexically_normal();
}

Environment Setting::get_system_env() {
  auto env = current_environment();
  logging::get("Utils")->debug("environment of {} variables", env.size());
  return clean_child_env(std::move(env));
}

std::string Setting::load_xml(const std::filesystem::path& path) { return utils::read_file(path); }

void Setting::set_run_overrides(RunOverrides overrides) {
  auto& s = store();
  std::lock_guard lock(s.mutex);
  s.run = std::move(overrides);
}

RunOverrides Setting::run_overrides() {
  auto& s = store();
  std::lock_guard lock(s.mutex);
  return s.run;
}

std::string Setting::mpv_default_path() {
  auto& s = store();
  std::lock_guard lock(s.mutex);
  return s.mpv_default_path;
}

void Setting::set_mpv_default_path(const std::string& path) {
  auto& s = store();
  std::lock_guard lock(s.mutex);
  s.mpv_default_path = path;
}

std::string locale_from_env(const Environment& env) {
  std::string value;
  if (auto it = env.find("LANGUAGE"); it != env.end()) {
    value = it->second;
  } else if (auto lang = env.find("LANG"); lang != env.end()) {
    value = lang->second;
  } else {
    return "en_US";
  }
  // "fr:en" gives "fr" and "de_DE.UTF-8" gives "de_DE"; LANGUAGE is used whenever it is present,
  // even over LANG.
  value = value.substr(0, value.find(':'));
  return value.substr(0, value.find('.'));
}

// One tolvex level below the base path; each resource path below joins xml/ and a file name to it.
std::filesystem::path XMLPath::BASE_PATH() { return Setting::get_base_path("tolvex"); }
std::filesystem::path XMLPath::DESCRIPTION() { return BASE_PATH() / "xml" / "Description.xml"; }
std::filesystem::path XMLPath::AV_TRANSPORT() { return BASE_PATH() / "xml" / "AVTransport.xml"; }
std::filesystem::path XMLPath::CONNECTION_MANAGER() { return BASE_PATH() / "xml" / "ConnectionManager.xml"; }
std::filesystem::path XMLPath::RENDERING_CONTROL() { return BASE_PATH() / "xml" / "RenderingControl.xml"; }
std::filesystem::path XMLPath::SETTING_PAGE() { return BASE_PATH() / "xml" / "setting.html"; }
std::filesystem::path XMLPath::PROTOCOL_INFO() { return BASE_PATH() / "xml" / "SinkProtocolInfo.csv"; }
