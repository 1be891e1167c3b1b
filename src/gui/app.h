#pragma once
// The tray application base, toolkit-free: the icon, the top-level menu with its insertions and
// removals by id, notifications, the yes/no dialog and opening addresses and directories with
// the desktop's programs. A tray::Desktop draws it; every operation runs on that toolkit's thread.

#include "gui/desktop.h"
#include "gui/menu_item.h"
#include "utils/environment.h"
#include "utils/platform.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class App {
 public:
  App(std::string name, tray::Desktop& desktop, Platform platform = utils::current_platform());
  virtual ~App() = default;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Hands the icon and the menu to the toolkit; the controller calls it once its menu is built.
  void create(std::filesystem::path icon, Menu menu, std::optional<bool> template_image = true);

  // The tray loop, until quit().
  void start();
  void quit();
  // The system asks the program to end; the tray loop ends.
  virtual void on_termination() { quit(); }
  void update_icon(std::filesystem::path icon, std::optional<bool> template_image = true);
  void update_menu();
  void set_menu(Menu menu);
  void append_menu_item_after(const std::string& id, MenuEntry item);
  void append_menu_item_before(const std::string& id, MenuEntry item);
  void remove_menu_item_by_id(const std::string& id);
  void notification(const std::string& title, const std::string& content, bool sound = true);
  void alert(const std::string& content);
  void dialog(const std::string& content, std::function<void()> callback = nullptr, const std::string& cancel = "Cancel",
              const std::string& ok = "Ok");
  void open_browser(const std::string& url);
  void open_directory(const std::filesystem::path& path);

  // The environment for the programs that open addresses and directories.
  static Environment get_env();
  // `env` less every variable but PATH whose value holds "tmp": a desktop program started from a
  // bundle's temporary directory would otherwise load that directory's libraries.
  static Environment without_temporary_paths(Environment env);
  // The program and arguments that open `target` (an address or a directory) on `platform`.
  static std::vector<std::string> open_command(Platform platform, const std::string& target);

  const std::string name;
  const Platform platform;
  std::filesystem::path icon;
  Menu menu;
  std::optional<bool> template_image = true;

 protected:
  tray::Desktop& desktop;

 private:
  // The index of the top-level item with this id, or -1 (logged).
  int find_menu_item_by_id(const std::string& id) const;
  void open(const std::string& target);
};
