/*
 * Turns a plugin file into a listable record: its embedded tags are read and checked for UTF-8,
 * the ABI number and the platform, and only then is the library opened and a factory stored. The
 * constructor catches any load failure and leaves the record without a factory. check() decides
 * whether the record may be listed, and get_instance() runs the factory once and keeps the
 * instance it makes. Records built without a path skip loading and keep the instance they were
 * given.
 */
#include "tolvex/tolvex_plugin.h"

#include "bus/service_bus.h"
#include "log/log.h"
#include "tolvex/plugin_metadata.h"
#include "utils/platform.h"
#include "utils/setting.h"
#include "utils/text.h"

#include <iostream>
#include <system_error>

namespace {

auto logger() { return logging::get("main"); }

// A plugin's bytes, read only when the path names a regular file: a FIFO would block start-up.
std::string read_plugin_file(const std::filesystem::path& file) {
  std::error_code ec;
  // status() with an error_code reports a missing or unreachable file as a PluginError with the
  // reason, instead of a filesystem exception.
  const auto status = std::filesystem::status(file, ec);
  if (ec) throw tolvex::PluginError("cannot read " + file.string() + ": " + ec.message());
  if (!std::filesystem::is_regular_file(status)) throw tolvex::PluginError(file.string() + " is not a regular file");
  return utils::read_file(file);
}

}  // namespace

TolvexPlugin::TolvexPlugin(std::optional<std::filesystem::path> path, std::string title,
                           tolvex::PluginInstance plugin_instance, std::string platform)
    : path(std::move(path)),
      title(std::move(title)),
      plugin_instance(std::move(plugin_instance)),
      platform(std::move(platform)) {
  // A built-in entry has no path, so it keeps the title, instance and platform it was given and
  // loads nothing.
  if (!this->path) return;
  try {
    load_from_file(*this->path);
  } catch (const std::exception& e) {
    // Cleared so that check() refuses a record whose loading stopped part-way.
    plugin_class = nullptr;
    bus::global().publish("app_notify", bus::args("ERROR", "Custom plugin load error."));
    logger()->error("{}", e.what());
  }
}

void TolvexPlugin::load_from_file(const std::filesystem::path& file) {
  std::string base = file.filename().string();
  // "demo.so" gives "demo"; a name without the extension is used as it is.
  if (base.ends_with(tolvex::PLUGIN_EXTENSION)) base.resize(base.size() - tolvex::PLUGIN_EXTENSION.size());
  const auto tags = tolvex::collect_tags(read_plugin_file(file));

  std::cout << "<Load Plugin from " << base << '\n';
  // Each tag is echoed, and the known keys are copied into the record; a key that appears twice
  // keeps its last value, and unknown keys are only printed.
  for (const auto& [key, value] : tags) {
    if (!utils::is_valid_utf8(value)) throw tolvex::PluginError(file.string() + ": the " + key + " entry is not UTF-8");
    std::cout << tolvex::tag_line(key, value) << '\n';
    if (key == "title") title = value;
    if (key == "platform") platform = value;
    if (key == "renderer") renderer = value;
    if (key == "protocol") protocol = value;
    if (key == "version") version = value;
    if (key == "author") author = value;
    if (key == "desc") desc = value;
  }
  std::cout << std::flush;
  // A file without an "abi" tag passes; with one, it must equal the program's ABI number written
  // in decimal, so "3" passes only when the program loads ABI 3.
  if (const auto* abi = tolvex::find_tag(tags, "abi"); abi && *abi != std::to_string(tolvex::program_plugin_abi())) {
    throw tolvex::PluginError(file.string() + " is built for plugin ABI " + *abi + ", and this Tolvex loads ABI " +
                              std::to_string(tolvex::program_plugin_abi()) + " only");
  }

  // When both are present, the renderer name is the class to load.
  const auto* class_name = renderer ? &*renderer : protocol ? &*protocol : nullptr;
  if (!class_name) {
    logger()->error("Cannot find any plugin in {}", base);
    return;
  }
  if (!runs_here()) return;  // check() says why; no code of another platform is loaded
  auto library = tolvex::PluginLibrary::open(file);
  std::cout << "Load plugin " << *class_name << " done />\n\n" << std::flush;
  // A library that reports no class name is accepted; one that names a different class leaves the
  // record without a factory.
  if (!library->class_name().empty() && library->class_name() != *class_name) {
    logger()->error("{} makes {}, not the {} its metadata names", base, library->class_name(), *class_name);
    return;
  }
  // The factory holds its own copy of `library` and the class name, and it makes nothing until
  // get_instance() calls it.
  plugin_class = [library, name = *class_name] { return library->create(name); };
}

bool TolvexPlugin::runs_here() const {
  // This is a substring test, so a platform list that contains this platform's id anywhere in its
  // text passes.
  return platform.find(utils::platform_id(utils::current_platform())) != std::string::npos;
}

bool TolvexPlugin::check() const {
  // A record that names neither kind is refused without logging anything.
  if (!renderer && !protocol) return false;
  if (!runs_here()) {
    logger()->error("{} support platform: {}", title, platform);
    logger()->error("{} is not suit for this system.", title);
    return false;
  }
  return static_cast<bool>(plugin_class);
}

tolvex::PluginInstance TolvexPlugin::get_instance() {
  // A factory that returns an empty instance is called again on the next call.
  if (plugin_instance.empty() && plugin_class) plugin_instance = plugin_class();
  return plugin_instance;
}

nlohmann::ordered_json TolvexPlugin::get_info() const {
  const bool is_default = !path;
  nlohmann::ordered_json info;
  info["default"] = is_default;
  info["protocol"] = protocol.value_or("");
  info["title"] = title;
  info["renderer"] = renderer.value_or("");
  info["platform"] = platform;
  info["version"] = is_default ? Setting::get_version() : version.value_or("");
  info["author"] = author.value_or("");
  info["desc"] = is_default ? std::string("Tolvex default plugin") : desc.value_or("");
  // Protocol wins over renderer for "type"; a record with neither gets no "type" key.
  if (protocol) {
    info["type"] = "protocol";
  } else if (renderer) {
    info["type"] = "renderer";
  }
  return info;
}
