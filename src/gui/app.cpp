/*
 * Keeps the tray's model (icon, template flag and top-level menu) and pushes each change to the
 * tray::Desktop that draws it. create hands over the first icon and menu, and start then blocks in
 * the desktop's loop, sending termination requests to the virtual on_termination. Edits by id find
 * the top-level index, change the vector and redraw the whole menu. Opening a target builds a
 * per-platform command and launches it with an environment.
 */
#include "gui/app.h"

#include "log/log.h"
#include "utils/setting.h"

namespace {

auto logger() { return logging::get("gui"); }

}  // namespace

App::App(std::string name, tray::Desktop& desktop, Platform platform)
    : name(std::move(name)), platform(platform), desktop(desktop) {}

void App::create(std::filesystem::path icon_path, Menu new_menu, std::optional<bool> template_flag) {
  icon = std::move(icon_path);
  template_image = template_flag;
  menu = std::move(new_menu);
  desktop.show_icon(icon);
  desktop.show_menu(menu);
}

void App::start() {
  // Blocks until quit; the virtual call lets a subclass replace the default, which quits.
  desktop.run([this] { on_termination(); });
}

void App::quit() { desktop.quit(); }

void App::update_icon(std::filesystem::path icon_path, std::optional<bool> template_flag) {
  icon = std::move(icon_path);
  template_image = template_flag;
  desktop.show_icon(icon);
}

// Redraws the whole menu from the model, so items changed in place show up too.
void App::update_menu() { desktop.show_menu(menu); }

void App::set_menu(Menu new_menu) {
  menu = std::move(new_menu);
  update_menu();
}

int App::find_menu_item_by_id(const std::string& id) const {
  for (size_t i = 0; i < menu.size(); ++i) {
    // Null entries are separators and are skipped, and the first match wins, so with a duplicate
    // id only the first item is found; for [A, null, B] and id "B" this returns 2.
    if (menu[i] && menu[i]->id == id) return static_cast<int>(i);
  }
  logger()->error("Canot find id:{}.", id);
  return -1;
}

void App::append_menu_item_after(const std::string& id, MenuEntry item) {
  const int index = find_menu_item_by_id(id);
  if (index < 0) return;
  // Found at 2, the new item lands at 3 and the old third item moves to 4; found last, index + 1
  // equals size, which appends.
  menu.insert(menu.begin() + index + 1, std::move(item));
  update_menu();
}

void App::append_menu_item_before(const std::string& id, MenuEntry item) {
  const int index = find_menu_item_by_id(id);
  if (index < 0) return;
  menu.insert(menu.begin() + index, std::move(item));
  update_menu();
}

void App::remove_menu_item_by_id(const std::string& id) {
  const int index = find_menu_item_by_id(id);
  if (index < 0) return;
  menu.erase(menu.begin() + index);
  update_menu();
}

void App::notification(const std::string& title, const std::string& content, bool) {
  desktop.notify(title, content);
}

void App::alert(const std::string& content) { notification(content, "Tolvex"); }

// The tray toolkits show no dialog of their own: the text becomes a notification and the
// callback runs at once, unasked. A question that must wait for the user is Desktop::ask.
void App::dialog(const std::string& content, std::function<void()> callback, const std::string&, const std::string&) {
  notification("Tolvex", content);
  // The callback runs before dialog returns.
  if (callback) callback();
}

void App::open_browser(const std::string& url) { open(url); }

void App::open_directory(const std::filesystem::path& path) { open(path.string()); }

void App::open(const std::string& target) {
  const auto command = open_command(platform, target);
  // Only Platform::Others gets the filtered environment; Darwin and Win32 get the system
  // environment unchanged.
  const auto env = platform == Platform::Others ? get_env() : Setting::get_system_env();
  if (!desktop.launch(command, env)) logger()->error("Cannot start {} for {}", command.front(), target);
}

Environment App::get_env() { return without_temporary_paths(Setting::get_system_env()); }

Environment App::without_temporary_paths(Environment env) {
  std::erase_if(env, [](const auto& entry) {
    // The value is tested, not the name, and case matters: TMPDIR=/tmp goes,
    // PATH=/tmp/bin:/usr/bin stays.
    return entry.first != "PATH" && entry.second.find("tmp") != std::string::npos;
  });
  return env;
}

std::vector<std::string> App::open_command(Platform platform, const std::string& target) {
  switch (platform) {
    case Platform::Darwin: return {"open", target};
    // Explorer opens an address in the default browser too, and no shell reads the target.
    case Platform::Win32: return {"explorer.exe", target};
    case Platform::Others: break;
  }
  // Also reached for an out-of-range enum value.
  return {"xdg-open", target};
}
