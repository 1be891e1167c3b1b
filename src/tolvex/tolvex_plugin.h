#pragma once
// One entry of a plugin list: a built-in default with its instance, or a plugin file with its
// metadata and, once it passed its checks, a factory that makes its instance on first use.

#include "tolvex/plugin_library.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

class TolvexPlugin {
 public:
  using Factory = std::function<tolvex::PluginInstance()>;

  // With a path, reads the file's metadata and loads its code; a failure is logged, notified
  // ("ERROR" / "Custom plugin load error.") and leaves the record without a factory.
  explicit TolvexPlugin(std::optional<std::filesystem::path> path, std::string title = "None",
                        tolvex::PluginInstance plugin_instance = {}, std::string platform = "none");

  // Metadata first, the platform next, code last: a library whose metadata is refused is
  // never opened. Throws for an unreadable file, values that are not UTF-8, a foreign ABI
  // number and a library that does not load.
  void load_from_file(const std::filesystem::path& file);
  // Whether the record may be listed: it names a class this program could load for this
  // platform.
  bool check() const;
  // The instance, made on first use; throws tolvex::PluginError when making it fails.
  tolvex::PluginInstance get_instance();
  // The record as the settings web API reports it, keys in their fixed order.
  nlohmann::ordered_json get_info() const;

  std::optional<std::filesystem::path> path;
  std::string title;
  Factory plugin_class;
  tolvex::PluginInstance plugin_instance;
  std::string platform;
  std::optional<std::string> renderer;
  std::optional<std::string> protocol;
  std::optional<std::string> version;
  std::optional<std::string> author;
  std::optional<std::string> desc;

 private:
  bool runs_here() const;
};

namespace tolvex {

// Plugin files end in this; their base name is the name without it.
inline constexpr std::string_view PLUGIN_EXTENSION = ".so";
// The empty marker file each plugin directory holds.
inline constexpr std::string_view PLUGIN_MARKER = "__init__";

}  // namespace tolvex
