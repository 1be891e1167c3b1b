#pragma once
// The renderer and protocol plugin lists: the built-in default first, then the plugin files of
// the configuration directory that passed their checks; selection by title with the default
// as the fallback, and the records the settings web API lists.

#include "tolvex/tolvex_plugin.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace protocol {
class Protocol;
}
namespace renderer {
class Renderer;
}

class TolvexPluginManager {
 public:
  // Creates the two plugin directories and loads both lists.
  TolvexPluginManager(TolvexPlugin renderer_default, TolvexPlugin protocol_default);

  // Select by title, store the title in use (Tolvex_Renderer / Tolvex_Protocol) and return the
  // instance. A plugin whose instance cannot be made is logged and notified, and the default
  // takes its place.
  std::shared_ptr<renderer::Renderer> get_renderer(const std::string& name);
  std::shared_ptr<protocol::Protocol> get_protocol(const std::string& name);

  // Every renderer record, then every protocol record.
  nlohmann::ordered_json get_info() const;

  // The first record titled `title` (exact), or the first record of the list.
  static TolvexPlugin& get_plugin_from_list(std::vector<TolvexPlugin>& list, const std::string& title);
  // The accepted plugin files of SETTING_DIR/dir, in the order the directory lists them.
  static std::vector<TolvexPlugin> load_tolvex_plugin(std::string_view dir);
  // SETTING_DIR/dir (owner-only) and its marker file; a failure is logged and notified.
  static void create_plugin_dir(std::string_view dir);

  // Built once, then only read.
  std::vector<TolvexPlugin> renderer_list;
  std::vector<TolvexPlugin> protocol_list;
};

namespace tolvex {

// The records of the built-in renderer and protocol: no file, the instance, the title formed
// from the class name ("MPV Renderer"), every platform.
TolvexPlugin default_plugin(std::shared_ptr<renderer::Renderer> renderer);
TolvexPlugin default_plugin(std::shared_ptr<protocol::Protocol> protocol);

// A record's instance as a renderer (or a protocol); throws PluginError when it is something
// else or cannot be made.
std::shared_ptr<renderer::Renderer> renderer_of(TolvexPlugin& record);
std::shared_ptr<protocol::Protocol> protocol_of(TolvexPlugin& record);

}  // namespace tolvex
