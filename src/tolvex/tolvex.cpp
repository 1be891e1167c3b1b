/*
 * Runs the tray application. The constructor loads the plugin lists, reads the settings, builds
 * the service with the chosen renderer and protocol, builds the menu from that service, subscribes
 * its handlers on the global bus and then starts casting. Bus handlers do no menu or dialog work
 * themselves: they post it to the tray's thread through desktop.post. Slow or outside work, such
 * as update checks, confirmed actions and access answers, runs on workers_. Menu clicks change the
 * stored settings, swap the renderer or protocol in the service and rebuild the setting submenu.
 * The destructor unsubscribes before it stops the service and joins the workers that capture this.
 */
#include "tolvex/tolvex.h"

#include "bus/bus_helpers.h"
#include "bus/service_bus.h"
#include "log/log.h"
#include "protocol/protocol.h"
#include "tolvex/update_check.h"
#include "utils/setting.h"
#include "utils/translatable.h"

#include <fmt/format.h>

namespace {

auto logger() { return logging::get("main"); }

constexpr auto kHiddenNoticeDelay = std::chrono::seconds(2);

// An item whose data holds no int maps to 0, the first record or icon, instead of throwing.
long long index_of(const MenuItem& item) {
  const auto* index = std::any_cast<int>(&item.data);
  return index ? *index : 0;
}

}  // namespace

// The position is the stored MenubarIcon index; Darwin offers only the first two entries.
const std::array<MenubarIcon, 3> ICON_MAP = {{
    {N_("AppIcon"), "assets/icon.ico", "assets/icon.png"},
    {N_("PatternLight"), "assets/menu_light_large.png", "assets/menu_light.png"},
    {N_("PatternDark"), "assets/menu_dark_large.png", "assets/menu_dark.png"},
}};

Tolvex::Tolvex(std::shared_ptr<renderer::Renderer> renderer, std::shared_ptr<protocol::Protocol> protocol,
               renderer::Translate translate, tray::Desktop& desktop, Platform platform, Fetch fetch)
    : App("Tolvex", desktop, platform), lang(std::move(translate)), fetch_(std::move(fetch)) {
  plugin_manager = std::make_unique<TolvexPluginManager>(tolvex::default_plugin(std::move(renderer)),
                                                         tolvex::default_plugin(std::move(protocol)));
  // This subscription comes before the service is built, so the plugin list can be served as soon
  // as the manager exists.
  subscribe("get_plugin_info", "get_info", bus::typed([this] { return plugin_manager->get_info(); }));
  // init_setting must run before the service is built, because it fills setting_renderer and
  // setting_protocol, which choose the plugins; it may also start the update-check thread.
  init_setting();
  service = std::make_unique<server::Service>(plugin_manager->get_renderer(setting_renderer),
                                              plugin_manager->get_protocol(setting_protocol));
  // The icon comes from setting_menubar_icon, which init_setting has just read; icon_for clamps an
  // out-of-range value.
  const auto [icon_path, template_flag] = icon_for(platform, setting_menubar_icon);
  // Starting from null makes the first renderer_av_uri add the copy item instead of only replacing
  // its callback.
  copy_menuitem = nullptr;
  // The menu is built only now, because build_setting_menu reads service->renderer() and the
  // plugin lists.
  create(icon_path, build_app_menu(), template_flag);

  subscribe("start", "service_start", bus::typed([this] { service_start(); }));
  subscribe("stop", "service_stop", bus::typed([this] { service_stop(); }));
  // The channel is subscribed with a handler that does nothing.
  subscribe("renderer_start", "renderer_start", bus::typed([] {}));
  subscribe("renderer_av_stop", "renderer_av_stop", bus::typed([this] { renderer_av_stop(); }));
  subscribe("renderer_av_uri", "renderer_av_uri", bus::typed([this](std::string uri) { renderer_av_uri(uri); }));
  subscribe("ssdp_update_ip", "update_service_ip", bus::typed([this] { update_service_ip(); }));
  // Arguments 0 and 1 are read as strings on the publishing thread, and only the notification
  // itself is posted to the tray's thread.
  subscribe("app_notify", "notification", [this](const bus::Args& args, const bus::Kwargs&) -> std::any {
    const auto title = bus::arg<std::string>(args, 0);
    const auto content = bus::arg<std::string>(args, 1);
    this->desktop.post([this, title, content] { notification(title, content); });
    return {};
  });
  subscribe("app_confirm", "app_confirm", bus::typed([this](std::string text, std::function<void()> callback) {
              app_confirm(text, std::move(callback));
            }));
  subscribe("app_ask_access", "app_ask_access",
            bus::typed([this](std::string address, std::function<void(std::string)> answer) {
              app_ask_access(address, std::move(answer));
            }));
  // The service runs asynchronously, so the constructor returns while casting goes on.
  start_cast();
  logger()->debug("Tolvex APP started");
}

Tolvex::~Tolvex() {
  // Unsubscribing first stops bus callbacks from reaching this object during teardown; join_all
  // then waits for threads such as check_update that still use this.
  unsubscribe_all();
  stop_cast();
  workers_.join_all();
}

void Tolvex::subscribe(const std::string& channel, const char* operation, bus::Callback callback) {
  bus::global().subscribe(channel, this, operation, std::move(callback));
  // Each channel and operation pair is recorded so that unsubscribe_all removes exactly the
  // subscriptions this object made.
  subscriptions_.emplace_back(channel, operation);
}

void Tolvex::unsubscribe_all() {
  for (const auto& [channel, operation] : subscriptions_) bus::global().unsubscribe(channel, this, operation);
  subscriptions_.clear();
}

Tolvex::Fetch Tolvex::default_fetch() {
  return [](const std::string& url) { return tolvex::fetch_release_info(url); };
}

void Tolvex::init_setting() {
  setting_start_at_login = Setting::get_int(SettingProperty::StartAtLogin, 0);
  setting_check = Setting::get_int(SettingProperty::CheckUpdate, 1);
  // The default icon index is 1 on Darwin and 0 elsewhere.
  setting_menubar_icon = Setting::get_int(SettingProperty::MenubarIcon, platform == Platform::Darwin ? 1 : 0);
  // The titles are matched exactly against record titles; one that matches nothing falls back to
  // the list's default record.
  setting_renderer = Setting::get_string(SettingProperty::Tolvex_Renderer, "MPV");
  setting_protocol = Setting::get_string(SettingProperty::Tolvex_Protocol, "DLNA");
  // The launch check is not verbose, so it shows something only when a newer release is found.
  if (setting_check != 0) workers_.run("CHECKUPDATE_THREAD", [this] { check_update(false); });
}

void Tolvex::check_update(bool verbose) {
  try {
    // fetch_ is replaceable, so an exception from fetching or from judge_release lands in the
    // catch below.
    const auto verdict = tolvex::judge_release(fetch_(tolvex::update_endpoint()), Setting::get_version());
    logger()->info("tag_name: {}", verdict.tag);
    // verdict and verbose are copied into the posted task, which runs on the tray's thread after
    // this call has returned.
    desktop.post([this, verdict, verbose] {
      if (verdict.newer) {
        dialog(fmt::format(fmt::runtime(lang("Tolvex New Update {}")), verdict.tag),
               [this] { open_browser(tolvex::release_page()); }, lang("Cancel"), lang("Update"));
      } else if (verbose) {
        notification("Tolvex", lang("You're up to date."));
      }
    });
  } catch (const std::exception& e) {
    logger()->error("get update info error: {}", e.what());
    // A failed check is only logged unless the user asked for it from the menu.
    if (verbose) desktop.post([this] { notification("Tolvex", lang("Cannot check for updates.")); });
  }
}

void Tolvex::start_cast() { service->run_async(); }

void Tolvex::stop_cast() { service->stop(); }

std::pair<std::filesystem::path, std::optional<bool>> Tolvex::icon_for(Platform platform, long long index) {
  // Example: a stored index of 2 on Darwin, or -1 anywhere, becomes 0, the app icon.
  const long long entries = platform == Platform::Darwin ? 2 : 3;
  if (index < 0 || index >= entries) index = 0;
  const auto& icon = ICON_MAP[static_cast<size_t>(index)];
  const char* file = platform == Platform::Win32 ? icon.windows_file : icon.file;
  // Index 0 gets no template flag and the pattern icons get true; on Win32 the windows_file of the
  // entry is used.
  return {XMLPath::BASE_PATH() / file, index == 0 ? std::nullopt : std::optional<bool>(true)};
}

// Addresses are joined with "/" and the port is added once, so addresses A and B with port 8080
// give "A/B:8080"; an empty set gives ":8080".
std::string Tolvex::address_text(const AddressSet& addresses, int port) {
  std::string text;
  for (const auto& pair : addresses) {
    if (!text.empty()) text += "/";
    text += pair.address;
  }
  return fmt::format("{}:{}", text, port);
}

std::string Tolvex::version_text() const {
  return fmt::format("{} v{}", Setting::get_friendly_name(), Setting::get_version());
}

Menu Tolvex::build_app_menu() {
  // The item starts as "Stop Cast" because the constructor starts the service;
  // update_service_status sets the text from the running state later.
  toggle_menuitem = std::make_shared<MenuItem>(lang("Stop Cast"), [this](MenuItem& item) { on_toggle_service_click(item); },
                                               std::nullopt, true, std::nullopt, std::any{}, 'p', platform);
  setting_menuitem = std::make_shared<MenuItem>(lang("Setting"), nullptr, std::nullopt, true, build_setting_menu(),
                                                std::any{}, std::nullopt, platform);
  quit_menuitem = std::make_shared<MenuItem>(lang("Quit"), [this](MenuItem& item) { quit(item); }, std::nullopt, true,
                                             std::nullopt, std::any{}, 'q', platform);
  // The null entry separates the toggle from the setting item, as null entries do in the setting
  // menu.
  return {toggle_menuitem, nullptr, setting_menuitem, quit_menuitem};
}

std::vector<std::string> Tolvex::titles(const std::vector<TolvexPlugin>& list) {
  std::vector<std::string> out;
  for (const auto& plugin : list) out.push_back(plugin.title);
  return out;
}

MenuEntry Tolvex::plugin_submenu(const std::string& title, const std::vector<TolvexPlugin>& list, const std::string& chosen,
                                 void (Tolvex::*handler)(MenuItem&)) {
  // A member pointer lets one builder serve both lists; the titles keep the list's order, which
  // the change handlers rely on when they map an item back to a record with index_of.
  auto group = MenuItem::build_menu_item_group(titles(list), [this, handler](MenuItem& item) { (this->*handler)(item); },
                                               platform);
  auto marked = std::find_if(group.begin(), group.end(), [&](const MenuEntry& e) { return e->text() == chosen; });
  (marked == group.end() ? group.front() : *marked)->set_checked(true);
  return std::make_shared<MenuItem>(title, nullptr, std::nullopt, true, std::move(group), std::any{}, std::nullopt,
                                    platform);
}

Menu Tolvex::build_setting_menu() {
  Menu menu;
  version_menuitem = std::make_shared<MenuItem>(version_text(), nullptr, std::nullopt, false, std::nullopt, std::any{},
                                                std::nullopt, platform);
  ip_menuitem = std::make_shared<MenuItem>(address_text(Setting::get_ip(), Setting::get_port()), nullptr, std::nullopt,
                                           false, std::nullopt, std::any{}, std::nullopt, platform);
  menu.push_back(version_menuitem);
  menu.push_back(ip_menuitem);
  // Both are reset on every rebuild, so a list left with only its default keeps no old submenu.
  renderer_menuitem = nullptr;
  protocol_menuitem = nullptr;
  // A submenu is offered only when at least one plugin file was loaded besides the default.
  if (plugin_manager->renderer_list.size() > 1) {
    renderer_menuitem = plugin_submenu(lang("Renderers"), plugin_manager->renderer_list, setting_renderer,
                                       &Tolvex::on_renderer_change_click);
    menu.push_back(renderer_menuitem);
  }
  if (plugin_manager->protocol_list.size() > 1) {
    protocol_menuitem = plugin_submenu(lang("Protocols"), plugin_manager->protocol_list, setting_protocol,
                                       &Tolvex::on_protocol_change_click);
    menu.push_back(protocol_menuitem);
  }
  menu.push_back(nullptr);

  // The current renderer's own setting items go in after the plugin choices, followed by a
  // separator, and only when it offers any.
  const auto current = service->renderer();
  if (current && current->renderer_setting) {
    auto block = current->renderer_setting->build_menu();
    if (!block.empty()) {
      menu.insert(menu.end(), block.begin(), block.end());
      menu.push_back(nullptr);
    }
  }

  std::vector<std::string> icon_titles;
  const size_t icon_entries = platform == Platform::Darwin ? 2 : 3;
  for (size_t i = 0; i < icon_entries; ++i) {
    // On Darwin only one pattern is offered, so the second entry is titled "Pattern" instead of
    // "PatternLight".
    icon_titles.push_back(lang(i == 1 && platform == Platform::Darwin ? N_("Pattern") : ICON_MAP[i].title));
  }
  auto icons = MenuItem::build_menu_item_group(icon_titles, [this](MenuItem& item) { on_menubar_icon_change_click(item); },
                                               platform);
  // The stored index is clamped as in icon_for, so an out-of-range value checks the first icon.
  const auto marked = setting_menubar_icon >= 0 && static_cast<size_t>(setting_menubar_icon) < icons.size()
                          ? static_cast<size_t>(setting_menubar_icon)
                          : 0;
  icons[marked]->set_checked(true);
  menubar_icon_menuitem = std::make_shared<MenuItem>(lang("Menubar Icon"), nullptr, std::nullopt, true, std::move(icons),
                                                     std::any{}, std::nullopt, platform);
  menu.push_back(menubar_icon_menuitem);

  auto_check_update_menuitem = std::make_shared<MenuItem>(
      lang("Auto Check Updates"), [this](MenuItem& item) { on_auto_check_update_click(item); }, setting_check != 0, true,
      std::nullopt, std::any{}, std::nullopt, platform);
  open_config_menuitem = std::make_shared<MenuItem>(lang("Open Config Directory"),
                                                    [this](MenuItem& item) { on_open_config_click(item); },
                                                    std::nullopt, true, std::nullopt, std::any{}, std::nullopt, platform);
  advanced_menuitem = std::make_shared<MenuItem>(lang("Advanced Setting"), [this](MenuItem& item) { on_advanced_click(item); },
                                                 std::nullopt, true, std::nullopt, std::any{}, std::nullopt, platform);
  menu.push_back(auto_check_update_menuitem);
  menu.push_back(open_config_menuitem);
  menu.push_back(advanced_menuitem);
  // On Linux the entry is a desktop autostart file, so the item is offered there too. Building
  // the menu brings the login entry in line with the stored choice; the result is not shown.
  start_at_login_menuitem = std::make_shared<MenuItem>(
      lang("Start At Login"), [this](MenuItem& item) { on_start_at_login_click(item); }, setting_start_at_login != 0,
      true, std::nullopt, std::any{}, std::nullopt, platform);
  menu.push_back(start_at_login_menuitem);
  // This runs on every rebuild, including those after a plugin change, and its result is dropped.
  Setting::set_start_at_login(setting_start_at_login != 0, platform);
  menu.push_back(nullptr);
  check_update_menuitem = std::make_shared<MenuItem>(lang("Check For Updates"), [this](MenuItem& item) { on_check_click(item); },
                                                     std::nullopt, true, std::nullopt, std::any{}, std::nullopt, platform);
  menu.push_back(check_update_menuitem);
  about_menuitem = std::make_shared<MenuItem>(lang("Help"), [this](MenuItem& item) { on_about_click(item); }, std::nullopt,
                                              true, std::nullopt, std::any{}, std::nullopt, platform);
  menu.push_back(about_menuitem);
  return menu;
}

void Tolvex::service_start() {
  logger()->debug("service_start");
  const char* message = platform == Platform::Win32    ? N_("running at task bar")
                        : platform == Platform::Darwin ? N_("running at menu bar")
                                                       : N_("running at desktop panel");
  // On Darwin the hidden notice is shown at once; elsewhere it waits two seconds.
  const auto delay = platform == Platform::Darwin ? std::chrono::milliseconds(0) : kHiddenNoticeDelay;
  desktop.post([this, message] { notification(lang("Tolvex is hidden"), lang(message), false); }, delay);
  desktop.post([this] { update_service_status(); });
}

void Tolvex::service_stop() {
  logger()->debug("service_stop");
  desktop.post([this] { update_service_status(); });
}

void Tolvex::update_service_status() {
  // The running state is read when the posted task runs on the tray's thread, not when the bus
  // message arrived.
  toggle_menuitem->set_text(Setting::is_service_running() ? lang("Stop Cast") : lang("Start Cast"));
  update_menu();
}

void Tolvex::update_service_ip() {
  logger()->debug("ssdp_update_ip");
  // The addresses are read here, off the tray's thread, as they come from the system. The name
  // is read when the item changes: an update read earlier on another thread may be posted
  // later, and must not bring back a name that has changed since.
  const auto addresses = address_text(Setting::get_ip(), Setting::get_port());
  desktop.post([this, addresses] {
    if (ip_menuitem) ip_menuitem->set_text(addresses);
    if (version_menuitem) version_menuitem->set_text(version_text());
    update_menu();
  });
}

void Tolvex::renderer_av_uri(const std::string& uri) {
  logger()->debug("renderer_av_uri: {}", uri);
  desktop.post([this, uri] {
    // Each new URI replaces the callback, so the one item always copies the latest URI.
    auto copy = [this, uri](MenuItem&) { desktop.set_clipboard(uri); };
    if (copy_menuitem) {
      copy_menuitem->callback = copy;
      return;
    }
    copy_menuitem = std::make_shared<MenuItem>(lang("Copy Video URI"), copy, std::nullopt, true, std::nullopt, std::any{},
                                               'c', platform);
    // The item is added once, right after the toggle, and later URIs reuse it.
    append_menu_item_after(toggle_menuitem->id, copy_menuitem);
  });
}

void Tolvex::renderer_av_stop() {
  logger()->debug("renderer_av_stop");
  desktop.post([this] {
    // The pointer is cleared so that the next URI adds the item again.
    if (copy_menuitem) remove_menu_item_by_id(copy_menuitem->id);
    copy_menuitem = nullptr;
  });
}

// The publisher (a settings page request) is not held up: the question is put on the tray's
// thread, and a yes runs the callback on a thread of its own, as installing may take a while.
void Tolvex::app_confirm(const std::string& text, std::function<void()> callback) {
  desktop.post([this, text, callback = std::move(callback)] {
    desktop.ask(text, {lang("Cancel"), lang("Ok")}, [this, callback](std::optional<std::size_t> chosen) {
      // chosen indexes {Cancel, Ok}; only Ok runs the callback, and a dismissed dialog (nullopt)
      // compares unequal to 1.
      if (chosen != 1u) return;
      // Exceptions from the callback are logged here so that none escapes the worker thread.
      workers_.run("CONFIRM_THREAD", [callback] {
        try {
          callback();
        } catch (const std::exception& e) {
          logger()->error("The confirmed action failed: {}", e.what());
        }
      });
    });
  });
}

void Tolvex::app_ask_access(const std::string& address, std::function<void(std::string)> answer) {
  desktop.post([this, address, answer = std::move(answer)] {
    // The refusal comes first: Escape and the window's close button pick it.
    const std::vector<std::string> choices = {lang("Deny"), lang("Allow once"), lang("Always")};
    desktop.ask(fmt::format(fmt::runtime(lang("Allow {} to control Tolvex?")), address), choices,
                [this, answer](std::optional<std::size_t> chosen) {
                  static constexpr const char* kAnswers[] = {"deny", "once", "always"};
                  // Example: chosen 2 gives "always"; nullopt, or an index of 3 or more, gives
                  // "deny".
                  const std::string verdict = chosen && *chosen < 3 ? kAnswers[*chosen] : "deny";
                  workers_.run("ACCESS_THREAD", [answer, verdict] {
                    try {
                      answer(verdict);
                    } catch (const std::exception& e) {
                      logger()->error("Cannot record the access answer: {}", e.what());
                    }
                  });
                });
  });
}

void Tolvex::on_toggle_service_click(MenuItem&) {
  if (Setting::is_service_running()) {
    stop_cast();
  } else {
    start_cast();
  }
}

// The renderer picked from the menu takes over while the service goes on; one that cannot be
// made or started leaves the current one in place, and the user is told.
void Tolvex::on_renderer_change_click(MenuItem& item) {
  // at throws std::out_of_range on an index past the list; an item without an int index maps to
  // record 0.
  auto& plugin = plugin_manager->renderer_list.at(static_cast<size_t>(index_of(item)));
  try {
    // set_renderer is called only after renderer_of succeeds, so a failure leaves the service, the
    // setting and the menu as they were.
    service->set_renderer(tolvex::renderer_of(plugin));
  } catch (const std::exception& e) {
    logger()->error("Cannot change renderer to {}: {}", plugin.title, e.what());
    notification(lang("Error"), fmt::format(fmt::runtime(lang("Cannot change renderer to {}.")), plugin.title));
    return;
  }
  Setting::set(SettingProperty::Tolvex_Renderer, plugin.title);
  setting_renderer = plugin.title;
  // The rebuild moves the check mark to the new title and brings in the new renderer's own setting
  // items.
  setting_menuitem->children = build_setting_menu();
  set_menu(menu);
  // The notice goes through the bus, so it reaches the app_notify handler, which posts it to the
  // tray's thread.
  bus::global().publish("app_notify", bus::args(lang("Info"), fmt::format(fmt::runtime(lang("Change Renderer to {}.")),
                                                                           plugin.title)));
}

void Tolvex::on_protocol_change_click(MenuItem& item) {
  auto& plugin = plugin_manager->protocol_list.at(static_cast<size_t>(index_of(item)));
  std::shared_ptr<protocol::Protocol> next;
  try {
    // The new protocol is made before the service stops, so a failure leaves casting running on
    // the old one.
    next = tolvex::protocol_of(plugin);
  } catch (const std::exception& e) {
    logger()->error("Cannot change protocol to {}: {}", plugin.title, e.what());
    notification(lang("Error"), fmt::format(fmt::runtime(lang("Cannot change protocol to {}.")), plugin.title));
    return;
  }
  // Unlike a renderer change, a protocol change stops the service, swaps the protocol and starts
  // the service again.
  stop_cast();
  service->set_protocol(next);
  Setting::set(SettingProperty::Tolvex_Protocol, plugin.title);
  setting_protocol = plugin.title;
  setting_menuitem->children = build_setting_menu();
  set_menu(menu);
  start_cast();
  bus::global().publish("app_notify", bus::args(lang("Info"), fmt::format(fmt::runtime(lang("Change Protocol to {}.")),
                                                                           plugin.title)));
}

void Tolvex::on_menubar_icon_change_click(MenuItem& item) {
  // All icon items are unchecked before the clicked one is checked, so exactly one stays marked.
  for (auto& entry : menubar_icon_menuitem->items()) entry->set_checked(false);
  item.set_checked(true);
  setting_menubar_icon = index_of(item);
  Setting::set(SettingProperty::MenubarIcon, setting_menubar_icon);
  const auto [path, template_flag] = icon_for(platform, setting_menubar_icon);
  update_icon(path, template_flag);
  update_menu();
}

void Tolvex::on_auto_check_update_click(MenuItem& item) {
  // A missing checked state counts as unchecked, so the first click checks the item.
  item.set_checked(!item.checked().value_or(false));
  setting_check = *item.checked() ? 1 : 0;
  Setting::set(SettingProperty::CheckUpdate, setting_check);
  update_menu();
}

void Tolvex::on_start_at_login_click(MenuItem& item) {
  // The login entry is changed first; if that fails, the item, the field and the stored setting
  // stay as they were, and the returned message is shown translated.
  const bool launch = !item.checked().value_or(false);
  const auto [code, message] = Setting::set_start_at_login(launch, platform);
  if (code != 0) {
    notification(lang("Error"), lang(message));
    return;
  }
  item.set_checked(launch);
  setting_start_at_login = launch ? 1 : 0;
  Setting::set(SettingProperty::StartAtLogin, setting_start_at_login);
  update_menu();
}

void Tolvex::on_check_click(MenuItem&) {
  // This check is verbose, so "up to date" and failures are notified as well.
  workers_.run("CHECKUPDATE_M_THREAD", [this] { check_update(true); });
}

void Tolvex::on_open_config_click(MenuItem&) { open_directory(setting_dir()); }

void Tolvex::on_advanced_click(MenuItem&) { open_browser(fmt::format("http://127.0.0.1:{}", Setting::get_port())); }

void Tolvex::on_about_click(MenuItem&) { open_browser(fmt::format("http://127.0.0.1:{}?page=4", Setting::get_port())); }

void Tolvex::quit(MenuItem&) { on_termination(); }

void Tolvex::on_termination() {
  // The service is stopped only when it is running, before the app quits.
  if (Setting::is_service_running()) stop_cast();
  App::quit();
}
