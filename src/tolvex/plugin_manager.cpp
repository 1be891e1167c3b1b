/*
 * Builds the renderer and protocol plugin lists and picks an instance from them by title. The
 * constructor makes each plugin directory under setting_dir() with a marker file. It puts the
 * built-in default first in each list and appends the plugin files that pass TolvexPlugin::check.
 * get_renderer and get_protocol go through select, which looks a record up by exact title and
 * stores the title it used in the settings. If that record's instance cannot be made, select uses
 * the list's first record instead. renderer_of and protocol_of refuse a file record of the wrong
 * kind before its instance is made.
 */
#include "tolvex/plugin_manager.h"

#include "bus/bus_helpers.h"
#include "log/log.h"
#include "protocol/protocol.h"
#include "renderer/renderer.h"
#include "utils/setting.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <system_error>

namespace {

namespace fs = std::filesystem;

auto logger() { return logging::get("main"); }

// The marker file is skipped, and so is a name that is only the extension: a name must be longer
// than the extension and end with it.
bool is_plugin_file(const fs::directory_entry& entry) {
  const auto name = entry.path().filename().string();
  return name != tolvex::PLUGIN_MARKER && name.size() > tolvex::PLUGIN_EXTENSION.size() &&
         name.ends_with(tolvex::PLUGIN_EXTENSION);
}

// Selects by title; when the chosen plugin cannot be made, the default (first) record is used
// instead. Stores the title in use under `key`.
template <class T>
std::shared_ptr<T> select(std::vector<TolvexPlugin>& list, const std::string& name, SettingKey key,
                          std::shared_ptr<T> (*instance_of)(TolvexPlugin&)) {
  auto* record = &TolvexPluginManager::get_plugin_from_list(list, name);
  // Only a non-default record is tried inside the try; if the default itself fails at the end, the
  // exception leaves select.
  if (record != &list.front()) {
    try {
      auto instance = instance_of(*record);
      Setting::set(key, record->title);
      return instance;
    } catch (const std::exception& e) {
      logger()->error("Cannot use the plugin {}: {}", record->title, e.what());
      bus::global().publish("app_notify", bus::args("ERROR", "Custom plugin load error."));
      std::cout << "using default plugin" << std::endl;
      // The stored title then becomes the default's, so the failing plugin is no longer the saved
      // choice.
      record = &list.front();
    }
  }
  Setting::set(key, record->title);
  return instance_of(*record);
}

}  // namespace

namespace tolvex {

namespace {
constexpr const char* kEveryPlatform = "darwin,win32,linux";
}

TolvexPlugin default_plugin(std::shared_ptr<renderer::Renderer> renderer) {
  auto title = format_class_name(*renderer);
  // The record has no path, which makes renderer_of and protocol_of skip the tag check and go
  // straight to the instance.
  return TolvexPlugin(std::nullopt, std::move(title), {std::move(renderer), nullptr}, kEveryPlatform);
}

TolvexPlugin default_plugin(std::shared_ptr<protocol::Protocol> protocol) {
  auto title = format_class_name(*protocol);
  return TolvexPlugin(std::nullopt, std::move(title), {nullptr, std::move(protocol)}, kEveryPlatform);
}

// A plugin file makes the class its renderer tag names, or else its protocol tag's: a record in
// the wrong list is refused before anything is made.
std::shared_ptr<renderer::Renderer> renderer_of(TolvexPlugin& record) {
  // For a file, the renderer tag decides the kind before anything is loaded; get_instance is still
  // checked after, since the factory may make the other kind.
  if (record.path && !record.renderer) throw PluginError(record.title + " is not a renderer");
  auto instance = record.get_instance();
  if (!instance.renderer) throw PluginError(record.title + " is not a renderer");
  return instance.renderer;
}

std::shared_ptr<protocol::Protocol> protocol_of(TolvexPlugin& record) {
  // A file carrying both tags counts as a renderer, so it is refused here even though it also
  // names a protocol.
  if (record.path && (record.renderer || !record.protocol)) throw PluginError(record.title + " is not a protocol");
  auto instance = record.get_instance();
  if (!instance.protocol) throw PluginError(record.title + " is not a protocol");
  return instance.protocol;
}

}  // namespace tolvex

TolvexPluginManager::TolvexPluginManager(TolvexPlugin renderer_default, TolvexPlugin protocol_default) {
  create_plugin_dir(RENDERER_DIR);
  create_plugin_dir(PROTOCOL_DIR);
  // The default goes in first because get_plugin_from_list and select use front() as the fallback
  // record.
  renderer_list.push_back(std::move(renderer_default));
  for (auto& record : load_tolvex_plugin(RENDERER_DIR)) renderer_list.push_back(std::move(record));
  protocol_list.push_back(std::move(protocol_default));
  for (auto& record : load_tolvex_plugin(PROTOCOL_DIR)) protocol_list.push_back(std::move(record));
}

std::shared_ptr<renderer::Renderer> TolvexPluginManager::get_renderer(const std::string& name) {
  return select(renderer_list, name, SettingProperty::Tolvex_Renderer, &tolvex::renderer_of);
}

std::shared_ptr<protocol::Protocol> TolvexPluginManager::get_protocol(const std::string& name) {
  return select(protocol_list, name, SettingProperty::Tolvex_Protocol, &tolvex::protocol_of);
}

nlohmann::ordered_json TolvexPluginManager::get_info() const {
  auto info = nlohmann::ordered_json::array();
  for (const auto& record : renderer_list) info.push_back(record.get_info());
  for (const auto& record : protocol_list) info.push_back(record.get_info());
  return info;
}

TolvexPlugin& TolvexPluginManager::get_plugin_from_list(std::vector<TolvexPlugin>& list, const std::string& title) {
  for (auto& record : list) {
    if (record.title == title) {
      std::cout << "using plugin: " << title << std::endl;
      return record;
    }
  }
  std::cout << "using default plugin" << std::endl;
  return list.front();
}

std::vector<TolvexPlugin> TolvexPluginManager::load_tolvex_plugin(std::string_view dir) {
  std::vector<TolvexPlugin> records;
  const auto path = setting_dir() / dir;
  std::error_code ec;
  // A directory that is missing or cannot be checked gives an empty list and no log line.
  if (!fs::is_directory(path, ec)) return records;
  // With the error_code overload, failing to open the directory leaves nothing to visit and sets
  // ec, which is logged after the loop.
  for (const auto& entry : fs::directory_iterator(path, ec)) {
    if (!is_plugin_file(entry)) continue;
    TolvexPlugin record(entry.path());
    if (!record.check()) continue;
    // A duplicate title is kept and only warned about; lookup by title returns the first match, so
    // a later duplicate can be reached only by its position in the list.
    for (const auto& listed : records) {
      if (listed.title == record.title) {
        logger()->warn("{} and {} are both titled {}; the first is the one chosen by that title",
                          listed.path->filename().string(), entry.path().filename().string(), record.title);
      }
    }
    records.push_back(std::move(record));
  }
  if (ec) logger()->error("Cannot list {}: {}", path.string(), ec.message());
  return records;
}

void TolvexPluginManager::create_plugin_dir(std::string_view dir) {
  notify_error(
      [dir] {
        const auto path = setting_dir() / dir;
        // Code is loaded from here: nobody but the user may add to it.
        if (fs::create_directories(path)) fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace);
        const auto marker = path / tolvex::PLUGIN_MARKER;
        // Without O_TRUNC, an existing marker keeps its content; the file is opened only so that
        // it exists, and the descriptor is closed at once.
        const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create " + marker.string());
        ::close(fd);
      },
      "Cannot create custom plugin dir.");
}
