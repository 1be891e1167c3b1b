/*
 * Tests MenuItem on its own: groups built from titles, the defaults of a fresh item, and when
 * changes are pushed to a toolkit item. A group gives each title an unchecked item whose data
 * holds its index and whose shared callback receives the clicked item. An item's id stays the text
 * it was made with, while on_change fires only for a Darwin item with a view bound.
 */
#include "gui/menu_item.h"

#include <gtest/gtest.h>

namespace {

TEST(MenuItemGroup, OneUncheckedItemPerTitleSharingTheCallbackWithItsIndex) {
  std::vector<int> clicked;
  const Menu group = MenuItem::build_menu_item_group(
      {"Small", "Normal", "Large"}, [&](MenuItem& item) { clicked.push_back(std::any_cast<int>(item.data)); },
      Platform::Win32);
  ASSERT_EQ(group.size(), 3u);
  for (size_t i = 0; i < group.size(); ++i) {
    EXPECT_EQ(std::any_cast<int>(group[i]->data), static_cast<int>(i));
    EXPECT_FALSE(group[i]->checked().has_value());
    EXPECT_EQ(group[i]->platform, Platform::Win32);
  }
  EXPECT_EQ(group[1]->text(), "Normal");
  // Reverse order proves each item carries its own index rather than a count of clicks.
  for (auto it = group.rbegin(); it != group.rend(); ++it) (*it)->activate();
  EXPECT_EQ(clicked, (std::vector<int>{2, 1, 0}));
  // An empty title list gives an empty menu, even with a null callback.
  EXPECT_TRUE(MenuItem::build_menu_item_group({}, nullptr).empty());
}

TEST(MenuItem, DefaultsAndAStableId) {
  MenuItem item("Start Cast");
  EXPECT_FALSE(item.checked().has_value());
  EXPECT_TRUE(item.enabled());
  EXPECT_FALSE(item.children.has_value());
  EXPECT_TRUE(item.items().empty());
  EXPECT_EQ(item.view, nullptr);
  item.activate();  // no callback: nothing happens
  item.set_text("Stop Cast");
  EXPECT_EQ(item.text(), "Stop Cast");
  // id keeps the construction text after set_text, so lookups by id survive a rename.
  EXPECT_EQ(item.id, "Start Cast");

  // Children may hold nullptr, which the menu treats as a separator.
  MenuItem parent("Settings", nullptr, std::nullopt, true, Menu{nullptr, std::make_shared<MenuItem>("A")});
  ASSERT_EQ(parent.items().size(), 2u);
  EXPECT_EQ(parent.items()[0], nullptr);  // a separator
}

TEST(MenuItem, ChangesArePushedOnlyToABoundStatusBarItem) {
  // Only a Darwin item with a view pushes, once for each of its three setters; every other case
  // pushes nothing, yet the stored values change in all of them.
  const struct {
    Platform platform;
    bool bound;
    int pushes;
  } cases[] = {{Platform::Darwin, true, 3}, {Platform::Darwin, false, 0}, {Platform::Others, true, 0},
               {Platform::Win32, true, 0}};
  for (const auto& c : cases) {
    MenuItem item("Player Ontop", nullptr, std::nullopt, true, std::nullopt, {}, 'o', c.platform);
    int toolkit_item = 0;
    // view is only tested for being non-null here; any address counts as bound.
    if (c.bound) item.view = &toolkit_item;
    int pushes = 0;
    item.on_change = [&](MenuItem& changed) {
      EXPECT_EQ(&changed, &item);
      ++pushes;
    };
    item.set_text("On Top");
    item.set_checked(true);
    item.set_enabled(false);
    EXPECT_EQ(pushes, c.pushes);
    EXPECT_EQ(item.text(), "On Top");  // stored whatever the platform
    EXPECT_EQ(item.checked(), true);
    EXPECT_FALSE(item.enabled());
  }
}

}  // namespace
