#include "utils/curl_library.h"

#include <dlfcn.h>

#include <map>
#include <mutex>
#include <stdexcept>

namespace utils {
namespace {

std::string loader_error() {
  const char* text = dlerror();
  return text ? text : "unknown error";
}

template <typename Function>
void resolve(void* handle, const std::string& name, const char* symbol, Function*& out) {
  void* found = dlsym(handle, symbol);
  if (!found) throw std::runtime_error("cannot use " + name + ": it has no " + symbol);
  out = reinterpret_cast<Function*>(found);
}

CurlLibrary load(const std::string& name) {
  // Never closed: libcurl and its TLS library keep process-wide state until exit.
  void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) throw std::runtime_error("cannot load " + name + " (libcurl, needed for downloads): " + loader_error());
  CurlLibrary library{};
  resolve(handle, name, "curl_easy_init", library.easy_init);
  resolve(handle, name, "curl_easy_setopt", library.easy_setopt);
  resolve(handle, name, "curl_easy_perform", library.easy_perform);
  resolve(handle, name, "curl_easy_getinfo", library.easy_getinfo);
  resolve(handle, name, "curl_easy_strerror", library.easy_strerror);
  resolve(handle, name, "curl_easy_cleanup", library.easy_cleanup);
  return library;
}

}  // namespace

const CurlLibrary& curl_library(const std::string& name) {
  static std::mutex mutex;
  static std::map<std::string, CurlLibrary> loaded;  // nodes stay put: references remain valid
  {
    std::lock_guard lock(mutex);
    if (const auto it = loaded.find(name); it != loaded.end()) return it->second;
  }
  // Loaded outside the lock; a second loader of the same name gets the same handle.
  const CurlLibrary library = load(name);
  std::lock_guard lock(mutex);
  return loaded.try_emplace(name, library).first->second;
}

}  // namespace utils
