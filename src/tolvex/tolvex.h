#pragma once
// The tray application: builds the plugin lists, the service host and the tray menu, keeps the
// menu in step with the service through the bus, and carries out the user's menu choices.

#include "gui/app.h"
#include "renderer/renderer.h"
#include "server/service.h"
#include "tolvex/plugin_manager.h"
#include "utils/address.h"
#include "utils/worker_threads.h"

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace protocol {
class Protocol;
}

// One entry of the menubar icon choice: the file under the resource directory per platform.
struct MenubarIcon {
  const char* title;
  const char* windows_file;
  const char* file;
};
extern const std::array<MenubarIcon, 3> ICON_MAP;

class Tolvex : public App {
 public:
  // Fetches the release information at an address (tolvex::fetch_release_info); throws on failure.
  using Fetch = std::function<std::string(const std::string& url)>;

  // Builds everything and starts the service; `desktop` outlives the controller.
  Tolvex(std::shared_ptr<renderer::Renderer> renderer, std::shared_ptr<protocol::Protocol> protocol,
         renderer::Translate lang, tray::Desktop& desktop, Platform platform = utils::current_platform(),
         Fetch fetch = default_fetch());
  ~Tolvex() override;

  void start_cast();
  void stop_cast();
  Menu build_app_menu();
  Menu build_setting_menu();
  void init_setting();
  void update_service_status();
  // The update check (run on a thread of its own): a newer release is offered, a verbose check
  // also says when there is none or the check failed; a failure is logged.
  void check_update(bool verbose);
  // Stops the service when it runs, then ends the tray loop.
  void quit(MenuItem& item);
  // SIGTERM or SIGINT: as Quit.
  void on_termination() override;

  // Bus handlers: they run on the publisher's thread and hand the menu work to the tray's.
  void service_start();
  void service_stop();
  void update_service_ip();
  void renderer_av_uri(const std::string& uri);
  void renderer_av_stop();
  void app_confirm(const std::string& text, std::function<void()> callback);
  // Who may cast: asks whether `address` may control the receiver and answers "once", "always"
  // or "deny" (also for a question closed unanswered), on a thread of its own.
  void app_ask_access(const std::string& address, std::function<void(std::string)> answer);

  // Menu handlers, on the tray's thread.
  void on_toggle_service_click(MenuItem& item);
  void on_renderer_change_click(MenuItem& item);
  void on_protocol_change_click(MenuItem& item);
  void on_menubar_icon_change_click(MenuItem& item);
  void on_auto_check_update_click(MenuItem& item);
  void on_start_at_login_click(MenuItem& item);
  void on_check_click(MenuItem& item);
  void on_open_config_click(MenuItem& item);
  void on_advanced_click(MenuItem& item);
  void on_about_click(MenuItem& item);

  // The icon file and template flag of a MenubarIcon setting; an index outside the platform's
  // group falls back to the full-colour icon.
  static std::pair<std::filesystem::path, std::optional<bool>> icon_for(Platform platform, long long index);
  // "10.0.0.2/192.168.1.5:8080"
  static std::string address_text(const AddressSet& addresses, int port);

  MenuEntry toggle_menuitem;
  MenuEntry setting_menuitem;
  MenuEntry quit_menuitem;
  MenuEntry version_menuitem;
  MenuEntry ip_menuitem;
  MenuEntry renderer_menuitem;
  MenuEntry protocol_menuitem;
  MenuEntry menubar_icon_menuitem;
  MenuEntry auto_check_update_menuitem;
  MenuEntry open_config_menuitem;
  MenuEntry advanced_menuitem;
  MenuEntry start_at_login_menuitem;
  MenuEntry check_update_menuitem;
  MenuEntry about_menuitem;
  MenuEntry copy_menuitem;

  long long setting_start_at_login = 0;
  long long setting_check = 1;
  long long setting_menubar_icon = 0;
  std::string setting_renderer;
  std::string setting_protocol;

  std::unique_ptr<TolvexPluginManager> plugin_manager;
  std::unique_ptr<server::Service> service;

 private:
  void subscribe(const std::string& channel, const char* operation, bus::Callback callback);
  void unsubscribe_all();
  std::string version_text() const;
  static Fetch default_fetch();
  // Titles of a plugin list, for its submenu.
  static std::vector<std::string> titles(const std::vector<TolvexPlugin>& list);
  MenuEntry plugin_submenu(const std::string& title, const std::vector<TolvexPlugin>& list, const std::string& chosen,
                           void (Tolvex::*handler)(MenuItem&));

  renderer::Translate lang;
  Fetch fetch_;
  std::vector<std::pair<std::string, std::string>> subscriptions_;
  utils::WorkerThreads workers_;
};
