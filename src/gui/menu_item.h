#pragma once
// One tray menu entry, toolkit-free: a menu is a list of items in which a null entry stands
// for a separator. Tray toolkits bind their own items to these through `view`.

#include "utils/platform.h"

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class MenuItem;
using MenuEntry = std::shared_ptr<MenuItem>;  // nullptr: a separator
using Menu = std::vector<MenuEntry>;

class MenuItem {
 public:
  using Callback = std::function<void(MenuItem&)>;

  explicit MenuItem(std::string text, Callback callback = nullptr, std::optional<bool> checked = std::nullopt,
                    bool enabled = true, std::optional<Menu> children = std::nullopt, std::any data = {},
                    std::optional<char> key = std::nullopt, Platform platform = utils::current_platform());

  const std::string& text() const { return text_; }
  void set_text(std::string text);
  std::optional<bool> checked() const { return checked_; }
  void set_checked(std::optional<bool> checked);
  bool enabled() const { return enabled_; }
  void set_enabled(bool enabled);

  // The children, or an empty list when the item has none.
  Menu items() const { return children.value_or(Menu{}); }
  void activate() {
    if (callback) callback(*this);
  }

  // Builds one unchecked item per title, all with `callback`, `data` holding the index.
  static Menu build_menu_item_group(const std::vector<std::string>& titles, const Callback& callback,
                                    Platform platform = utils::current_platform());

  void* view = nullptr;  // the toolkit item that shows this one, if any
  Platform platform;
  Callback callback;
  std::optional<Menu> children;
  std::any data;
  const std::string id;
  std::optional<char> key;
  // Pushes a changed field to a status-bar toolkit that shows items itself (macOS).
  std::function<void(MenuItem&)> on_change;

 private:
  void changed();

  std::string text_;
  std::optional<bool> checked_;
  bool enabled_;
};
