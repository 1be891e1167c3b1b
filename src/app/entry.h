#pragma once
// The program's entry functions: the headless service (`cli`) and the start-up steps the
// entries share.

#include <memory>
#include <string>

namespace protocol {
class Protocol;
}
namespace renderer {
class Renderer;
}

// Called first by every program: a write to an output whose reader has gone (`| head`, a closed
// terminal or journal) then fails quietly instead of ending the program with SIGPIPE.
void ignore_broken_pipes();

// Removes the previous run's log ("tolvex.log" and its earlier generation); failures are ignored.
void clear_env();

// The default player program for this platform, also stored as the settings store's default.
std::string set_mpv_default_path();

// Runs the service headless on the calling thread until the bus exits (SIGTERM, SIGINT), with
// the renderer and protocol plugins chosen in the settings (Tolvex_Renderer, Tolvex_Protocol);
// false when it could not start. The given renderer and protocol, or else the built-in mpv
// renderer and DLNA protocol, are the defaults.
bool cli(std::shared_ptr<renderer::Renderer> renderer = nullptr, std::shared_ptr<protocol::Protocol> protocol = nullptr);
