// The tray application base against a recording desktop: the top-level menu by id, the
// environment and programs that open things, and the dialog of the tray toolkits.

#include "gui/app.h"
#include "support/fake_desktop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using test_support::FakeDesktop;
using ::testing::ElementsAre;

// Wraps a new MenuItem in a MenuEntry; the id each test checks comes from the text passed here,
// which the rename test relies on.
MenuEntry item(const std::string& text) { return std::make_shared<MenuItem>(text); }

// Flattens a menu into ids, writing "---" for each null entry so separators stay visible in
// expected lists; a, null, b gives {"a", "---", "b"}.
std::vector<std::string> ids(const Menu& menu) {
  std::vector<std::string> out;
  for (const auto& entry : menu) out.push_back(entry ? entry->id : "---");
  return out;
}

// Fixture giving each test a recording desktop and an app already created with the menu a,
// separator, b.
class AppTest : public ::testing::Test {
 protected:
  void SetUp() override { app.create("icon.png", {item("a"), nullptr, item("b")}); }

  FakeDesktop desktop;
  // The app is built with a reference to desktop, so desktop has to be declared first to exist
  // before it.
  App app{"Tolvex", desktop, Platform::Others};
};

TEST_F(AppTest, InsertsAndRemovesTopLevelItemsByIdAndRedraws) {
  struct Case {
    const char* name;
    std::function<void(App&)> change;
    std::vector<std::string> expected;
    int redraws;
  };
  // Each case names a change, the ids expected afterwards, and how many times the desktop must
  // show the menu again; an absent id leaves the menu as it was and asks for no redraw.
  const std::vector<Case> cases = {
      {"after the first", [](App& a) { a.append_menu_item_after("a", item("x")); }, {"a", "x", "---", "b"}, 1},
      {"after the last", [](App& a) { a.append_menu_item_after("b", item("x")); }, {"a", "---", "b", "x"}, 1},
      {"before the last", [](App& a) { a.append_menu_item_before("b", item("x")); }, {"a", "---", "x", "b"}, 1},
      {"remove", [](App& a) { a.remove_menu_item_by_id("b"); }, {"a", "---"}, 1},
      {"after an absent id", [](App& a) { a.append_menu_item_after("zz", item("x")); }, {"a", "---", "b"}, 0},
      {"remove an absent id", [](App& a) { a.remove_menu_item_by_id("zz"); }, {"a", "---", "b"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh desktop and app per case keep one case's changes out of the next, which the shared
    // fixture could not do.
    FakeDesktop fresh;
    App a("Tolvex", fresh, Platform::Others);
    a.create("icon.png", {item("a"), nullptr, item("b")});
    // Read after create, so the difference counts only the redraws the change itself caused.
    const int before = fresh.menus_shown;
    c.change(a);
    EXPECT_EQ(ids(a.menu), c.expected);
    // The menu the desktop last showed must match the app's own list, not only the app's state.
    EXPECT_EQ(ids(fresh.shown_menu), c.expected);
    EXPECT_EQ(fresh.menus_shown - before, c.redraws);
  }
}

TEST_F(AppTest, FindsItemsByTheTextTheyWereMadeWith) {
  // The id stays "a" after the rename, so the lookup by "a" still finds this first item and x
  // lands after it.
  app.menu.front()->set_text("renamed");
  app.append_menu_item_after("a", item("x"));
  EXPECT_THAT(ids(app.menu), ElementsAre("a", "x", "---", "b"));
}

TEST(AppEnvironment, DropsEveryValueInATemporaryDirectoryButPath) {
  // LD_LIBRARY_PATH and XAUTHORITY are dropped; PATH stays though it names /tmp/bin, "/TMP/x"
  // stays because the check is case-sensitive, and an empty value stays.
  const Environment env = {{"PATH", "/tmp/bin:/usr/bin"}, {"LD_LIBRARY_PATH", "/tmp/bundle/lib"},
                           {"HOME", "/home/u"},           {"XAUTHORITY", "/run/user/1/xauth_tmpabc"},
                           {"SHOUTED", "/TMP/x"},         {"EMPTY", ""}};
  EXPECT_EQ(App::without_temporary_paths(env),
            (Environment{{"PATH", "/tmp/bin:/usr/bin"}, {"HOME", "/home/u"}, {"SHOUTED", "/TMP/x"}, {"EMPTY", ""}}));
}

TEST(AppOpen, ThePlatformsProgramOpensTheTarget) {
  struct Case {
    Platform platform;
    std::vector<std::string> expected;
  };
  for (const auto& c : std::vector<Case>{{Platform::Others, {"xdg-open", "http://127.0.0.1:8080"}},
                                         {Platform::Darwin, {"open", "http://127.0.0.1:8080"}},
                                         {Platform::Win32, {"explorer.exe", "http://127.0.0.1:8080"}}}) {
    // open_command depends only on the platform: xdg-open for Others, open for Darwin,
    // explorer.exe for Win32, each with the target as its single argument.
    EXPECT_EQ(App::open_command(c.platform, "http://127.0.0.1:8080"), c.expected);
  }
}

TEST_F(AppTest, OpensWithTheDesktopsProgramAndTheCleanedEnvironment) {
  ::setenv("TOLVEX_TEST_TMP_VALUE", "/tmp/x", 1);
  // The process environment now holds a /tmp value, so the launched environment can be checked for
  // its removal.
  app.open_browser("http://127.0.0.1:1234?page=4");
  app.open_directory("/home/u/.config/Tolvex");
  ::unsetenv("TOLVEX_TEST_TMP_VALUE");
  EXPECT_THAT(desktop.launched, ElementsAre(ElementsAre("xdg-open", "http://127.0.0.1:1234?page=4"),
                                            ElementsAre("xdg-open", "/home/u/.config/Tolvex")));
  // The launched environment is the process's own after filtering: the /tmp value is gone while
  // PATH remains.
  EXPECT_EQ(desktop.launched_env.count("TOLVEX_TEST_TMP_VALUE"), 0u);
  EXPECT_EQ(desktop.launched_env.count("PATH"), 1u);
}

TEST_F(AppTest, TheTrayDialogNotifiesAndRunsTheCallbackUnasked) {
  int called = 0;
  // Under Platform::Others the dialog asks no question: the callback runs at once and only a
  // notification is recorded; the button labels go unused.
  app.dialog("Tolvex New Update v0.8", [&] { ++called; }, "Cancel", "Update");
  EXPECT_EQ(called, 1);
  EXPECT_TRUE(desktop.questions.empty());
  app.alert("Saved");
  // Notifications are recorded as two parts joined by " / ": the dialog gives the app name then
  // its text, alert its text then the app name.
  EXPECT_THAT(desktop.notifications, ElementsAre("Tolvex / Tolvex New Update v0.8", "Saved / Tolvex"));
}

TEST_F(AppTest, IconAndLoopGoToTheDesktop) {
  app.update_icon("assets/menu_dark.png");
  EXPECT_EQ(desktop.icon, "assets/menu_dark.png");
  app.start();
  EXPECT_TRUE(desktop.running);
  // termination is the system's quit request; it must end the loop that start began.
  desktop.termination();  // the system's request ends the loop
  EXPECT_FALSE(desktop.running);
}

}  // namespace
