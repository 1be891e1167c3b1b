/*
 * A menu entry whose text, check state and enabled flag change only through setters, each of which
 * then calls a hook. The id is copied from the first text and keeps that value, so App's lookups
 * by id still work after set_text.
 */
#include "gui/menu_item.h"

MenuItem::MenuItem(std::string text, Callback callback, std::optional<bool> checked, bool enabled,
                   std::optional<Menu> children, std::any data, std::optional<char> key, Platform platform)
    : platform(platform),
      callback(std::move(callback)),
      children(std::move(children)),
      data(std::move(data)),
      id(text),
      key(key),
      text_(std::move(text)),
      checked_(checked),
      enabled_(enabled) {}

void MenuItem::changed() {
  // Only an item bound to a toolkit view, on Darwin, with a hook set is pushed.
  if (view && platform == Platform::Darwin && on_change) on_change(*this);
}

void MenuItem::set_text(std::string text) {
  text_ = std::move(text);
  changed();
}

void MenuItem::set_checked(std::optional<bool> checked) {
  checked_ = checked;
  changed();
}

void MenuItem::set_enabled(bool enabled) {
  enabled_ = enabled;
  changed();
}

Menu MenuItem::build_menu_item_group(const std::vector<std::string>& titles, const Callback& callback,
                                     Platform platform) {
  Menu group;
  for (size_t i = 0; i < titles.size(); ++i) {
    // Each item's data holds its index: for titles ["a", "b"] it holds 0 and 1, readable with
    // std::any_cast<int>.
    group.push_back(std::make_shared<MenuItem>(titles[i], callback, std::nullopt, true, std::nullopt,
                                               std::any(static_cast<int>(i)), std::nullopt, platform));
  }
  return group;
}
