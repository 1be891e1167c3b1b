#pragma once
// A plugin library opened in this process: the ABI check, the class it makes and its factory.
// Plugin objects are owned by the program and deleted through their virtual destructors.

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

struct tolvex_plugin_object;
namespace protocol {
class Protocol;
}
namespace renderer {
class Renderer;
}

namespace tolvex {

// Why a plugin file cannot be used; the text says it in words for the log.
class PluginError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What a plugin makes: exactly one of the two.
struct PluginInstance {
  std::shared_ptr<renderer::Renderer> renderer;
  std::shared_ptr<protocol::Protocol> protocol;
  bool empty() const { return !renderer && !protocol; }
};

// The plugin ABI number this program loads.
int program_plugin_abi();

class PluginLibrary {
 public:
  // Opens the library and checks it before anything of it is called: its exported ABI number
  // must be this program's, and it must export a factory. Throws PluginError.
  static std::shared_ptr<PluginLibrary> open(const std::filesystem::path& path);
  ~PluginLibrary();
  PluginLibrary(const PluginLibrary&) = delete;
  PluginLibrary& operator=(const PluginLibrary&) = delete;

  // The class the library says it makes ("" when it does not say).
  const std::string& class_name() const { return class_name_; }
  // The library's object of that class; throws PluginError when its factory fails or makes
  // nothing.
  PluginInstance create(const std::string& class_name) const;

 private:
  using Factory = tolvex_plugin_object(const char*);
  PluginLibrary(std::filesystem::path path, void* handle, Factory* factory, std::string class_name);

  std::filesystem::path path_;
  void* handle_;
  Factory* factory_;
  std::string class_name_;
};

}  // namespace tolvex
