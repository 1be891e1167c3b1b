#pragma once
// The desktop media controls as the service host holds them: one live connection to a session
// bus. The D-Bus side lives in a module of its own, loaded only when there is a bus to serve.

#include <functional>
#include <memory>
#include <string>

namespace mpris {

class Controls {
 public:
  virtual ~Controls() = default;
  virtual const std::string& bus_name() const = 0;
};

// Opens the controls on the session bus at an address; throws when that cannot be done.
using Connect = std::function<std::unique_ptr<Controls>(const std::string& address)>;

// The module's file, beside libtolvex-core.
inline constexpr const char* MODULE_FILE = "libtolvex-mpris.so";
// The module's one entry: a new connection, or a thrown failure.
inline constexpr const char* MODULE_ENTRY = "tolvex_mpris_connect";

// Loads the module from the directory of libtolvex-core (once per process: it stays loaded)
// and connects through it.
std::unique_ptr<Controls> connect_through_module(const std::string& address);

}  // namespace mpris
