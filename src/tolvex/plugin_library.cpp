/*
 * Loads a plugin shared library with dlopen and refuses it unless it exports an integer equal to
 * the program's plugin ABI and a factory function. It then wraps the handle, the factory and an
 * optional class name in a shared PluginLibrary. The constructor is private, so every
 * PluginLibrary comes from a successful open. create calls the factory and turns any exception it
 * throws into PluginError. It takes ownership of the raw renderer or protocol pointer the factory
 * returns and requires exactly one of the two.
 */
#include "tolvex/plugin_library.h"

#include "tolvex/plugin.h"

#include <dlfcn.h>

namespace tolvex {
namespace {

std::string last_dl_error() {
  const char* error = ::dlerror();
  // dlerror returns null when no error is pending, and the fallback keeps the message from ending
  // in an empty reason.
  return error ? error : "unknown error";
}

}  // namespace

int program_plugin_abi() { return TOLVEX_PLUGIN_ABI; }

std::shared_ptr<PluginLibrary> PluginLibrary::open(const std::filesystem::path& path) {
  // Never unloaded: what a plugin leaves behind (a bus callback, a logger sink, the type data
  // of a value it published) points into its code, and the program has no need to unload.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!handle) throw PluginError("cannot load " + path.string() + ": " + last_dl_error());
  // The guard closes the handle on every throw below; release at the return hands the handle to
  // the object, whose destructor closes it.
  std::unique_ptr<void, int (*)(void*)> guard(handle, &::dlclose);
  const auto* abi = static_cast<const int*>(::dlsym(handle, "tolvex_plugin_abi"));
  if (!abi) throw PluginError(path.string() + " exports no tolvex_plugin_abi: it is not a Tolvex plugin");
  if (*abi != TOLVEX_PLUGIN_ABI) {
    throw PluginError(path.string() + " is built for plugin ABI " + std::to_string(*abi) + ", and this Tolvex loads ABI " +
                      std::to_string(TOLVEX_PLUGIN_ABI) + " only");
  }
  auto* factory = reinterpret_cast<Factory*>(::dlsym(handle, "tolvex_plugin_create"));
  if (!factory) throw PluginError(path.string() + " exports no tolvex_plugin_create");
  const auto* name = static_cast<const char*>(::dlsym(handle, "tolvex_plugin_class"));
  // A library without the tolvex_plugin_class symbol is still accepted, and its class_name() is
  // then "".
  return std::shared_ptr<PluginLibrary>(new PluginLibrary(path, guard.release(), factory, name ? name : ""));
}

PluginLibrary::PluginLibrary(std::filesystem::path path, void* handle, Factory* factory, std::string class_name)
    : path_(std::move(path)), handle_(handle), factory_(factory), class_name_(std::move(class_name)) {}

PluginLibrary::~PluginLibrary() { ::dlclose(handle_); }

PluginInstance PluginLibrary::create(const std::string& class_name) const {
  tolvex_plugin_object made{nullptr, nullptr};
  try {
    made = factory_(class_name.c_str());
  } catch (const std::exception& e) {
    throw PluginError("the factory of " + path_.string() + " failed: " + e.what());
  } catch (...) {
    throw PluginError("the factory of " + path_.string() + " failed");
  }
  // Both pointers are owned before the checks, so an object made by a refused factory call is
  // deleted when the exception leaves this scope.
  PluginInstance instance{std::shared_ptr<renderer::Renderer>(made.renderer),
                          std::shared_ptr<protocol::Protocol>(made.protocol)};
  if (instance.renderer && instance.protocol) {
    throw PluginError("the factory of " + path_.string() + " made both a renderer and a protocol");
  }
  if (instance.empty()) throw PluginError("the factory of " + path_.string() + " made no " + class_name);
  return instance;
}

}  // namespace tolvex
