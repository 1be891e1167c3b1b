/*
 * Start-up steps the program's entries share and the headless service. cli fills in the default
 * renderer and protocol, wraps them as default plugins, and answers get_plugin_info on the bus
 * while the service runs.
 */
#include "app/entry.h"

#include "bus/service_bus.h"
#include "log/log.h"
#include "server/service.h"
#include "tolvex/plugin_manager.h"
#include "tolvex_protocol/dlna/dlna_protocol.h"
#include "tolvex_renderer/mpv/mpv_renderer.h"
#include "utils/platform.h"
#include "utils/setting.h"

#include <csignal>
#include <filesystem>
#include <system_error>

void ignore_broken_pipes() { std::signal(SIGPIPE, SIG_IGN); }

void clear_env() {
  const auto log = (setting_dir() / "tolvex.log").string();
  // The error_code overload keeps a missing file from throwing.
  for (const auto& file : {log, logging::previous_file_log(log)}) {
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
  }
}

std::string set_mpv_default_path() {
  std::string path = "mpv";
  // Darwin and Win32 point at the player under the base path; elsewhere the bare name "mpv" stays.
  switch (utils::current_platform()) {
    case Platform::Darwin: path = Setting::get_base_path("bin/MacOS/mpv").string(); break;
    case Platform::Win32: path = Setting::get_base_path("bin/mpv.exe").string(); break;
    case Platform::Others: break;
  }
  Setting::set_mpv_default_path(path);
  return path;
}

bool cli(std::shared_ptr<renderer::Renderer> renderer, std::shared_ptr<protocol::Protocol> protocol) {
  if (!renderer) renderer = std::make_shared<mpv::MPVRenderer>(renderer::identity, Setting::mpv_default_path());
  if (!protocol) protocol = std::make_shared<protocol::DLNAProtocol>();
  TolvexPluginManager plugins(tolvex::default_plugin(std::move(renderer)), tolvex::default_plugin(std::move(protocol)));
  // The handler holds plugins by reference, so the unsubscribe below must run before plugins is
  // destroyed.
  bus::global().subscribe("get_plugin_info", &plugins, "get_info", bus::typed([&plugins] { return plugins.get_info(); }));
  bool started = false;
  {
    // The inner scope destroys the service before the subscription is dropped; "MPV" and "DLNA"
    // apply when the settings name none.
    server::Service service(plugins.get_renderer(Setting::get_string(SettingProperty::Tolvex_Renderer, "MPV")),
                            plugins.get_protocol(Setting::get_string(SettingProperty::Tolvex_Protocol, "DLNA")));
    started = service.run();
  }
  bus::global().unsubscribe("get_plugin_info", &plugins, "get_info");
  return started;
}
