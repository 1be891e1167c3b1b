#pragma once
// What a Tolvex plugin library exports, and TOLVEX_PLUGIN_CLASS, which writes it for one
// renderer or protocol class. A plugin is one shared library built with tolvex_add_plugin().

#include "protocol/protocol.h"
#include "renderer/renderer.h"

#include <cstring>
#include <type_traits>

// Raised whenever the classes or functions a plugin sees (the renderer and protocol contracts,
// the bus, the settings store, the C symbols below) change incompatibly. The program loads only
// plugins built for its own number: tolvex_add_plugin() writes it into the metadata block (read
// before the library is opened) and the library exports it as tolvex_plugin_abi.
#define TOLVEX_PLUGIN_ABI 2

// The object a plugin's factory makes: exactly one of the two is set. The program owns it and
// deletes it through its virtual destructor while the library is still loaded.
struct tolvex_plugin_object {
  renderer::Renderer* renderer;
  protocol::Protocol* protocol;
};

extern "C" {
// The symbols the program looks up, by these names.
using tolvex_plugin_create_fn = tolvex_plugin_object(const char* class_name);
}

namespace tolvex {

// The object of class C when `class_name` names it, else an empty object.
template <class C>
tolvex_plugin_object create_plugin_object(const char* class_name, const char* own_name) {
  static_assert(std::is_base_of_v<renderer::Renderer, C> != std::is_base_of_v<protocol::Protocol, C>,
                "a plugin class is a renderer or a protocol");
  if (class_name == nullptr || std::strcmp(class_name, own_name) != 0) return {nullptr, nullptr};
  if constexpr (std::is_base_of_v<renderer::Renderer, C>) {
    return {new C(), nullptr};
  } else {
    return {nullptr, new C()};
  }
}

}  // namespace tolvex

#define TOLVEX_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

// Exports the plugin symbols for one class, which must construct without arguments. Its name
// is the one the metadata's "renderer" or "protocol" entry gives.
#define TOLVEX_PLUGIN_CLASS(Class)                                                     \
  TOLVEX_PLUGIN_EXPORT const int tolvex_plugin_abi = TOLVEX_PLUGIN_ABI;                \
  TOLVEX_PLUGIN_EXPORT const char tolvex_plugin_class[] = #Class;                      \
  TOLVEX_PLUGIN_EXPORT tolvex_plugin_object tolvex_plugin_create(const char* class_name) { \
    return tolvex::create_plugin_object<Class>(class_name, #Class);                    \
  }
