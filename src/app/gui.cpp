/*
 * Opens the Qt desktop, or prints why it cannot and returns 1; otherwise fills in the default
 * plugins and runs Tolvex.
 */
#include "app/gui.h"

#include "gui/qt/qt_desktop.h"
#include "tolvex/tolvex.h"
#include "tolvex_protocol/dlna/dlna_protocol.h"
#include "tolvex_renderer/mpv/mpv_renderer.h"
#include "utils/setting.h"

#include <cstdio>

int gui(std::shared_ptr<renderer::Renderer> renderer, std::shared_ptr<protocol::Protocol> protocol,
        renderer::Translate lang) {
  // Qt keeps pointers to these for the life of the application.
  static int argc = 1;
  static char name[] = "tolvex";
  static char* argv[] = {name, nullptr};
  auto opened = tray::QtDesktop::open(argc, argv);
  if (auto* unavailable = std::get_if<tray::QtDesktop::Unavailable>(&opened)) {
    std::fprintf(stderr, "tolvex: %s; tolvex-cli runs the receiver without a tray.\n", unavailable->reason.c_str());
    return 1;
  }
  // Past the check above, the variant holds the desktop, so get cannot throw.
  auto& desktop = *std::get<std::unique_ptr<tray::QtDesktop>>(opened);
  // The default renderer gets lang and the stored player path that set_mpv_default_path records.
  if (!renderer) renderer = std::make_shared<mpv::MPVRenderer>(lang, Setting::mpv_default_path());
  if (!protocol) protocol = std::make_shared<protocol::DLNAProtocol>();
  Tolvex app(std::move(renderer), std::move(protocol), lang, desktop);
  app.start();
  return 0;
}
