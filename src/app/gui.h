#pragma once
// The tray program's entry function: the receiver with its tray icon and menu.

#include "renderer/renderer.h"

#include <memory>

namespace protocol {
class Protocol;
}

// Runs the tray application on the calling thread until the user quits; the exit status. With
// no graphical session it says so in one line naming tolvex-cli and starts nothing (status 1).
// The given renderer and protocol, or else the built-in mpv renderer and DLNA protocol, are the
// defaults.
int gui(std::shared_ptr<renderer::Renderer> renderer = nullptr, std::shared_ptr<protocol::Protocol> protocol = nullptr,
        renderer::Translate lang = renderer::identity);
