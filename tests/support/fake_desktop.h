#pragma once
// A desktop that shows nothing and records what the tray application asks of it: the menu as
// last shown, the icon, notifications, questions (answered by the test), the clipboard and the
// programs started. Work posted for the toolkit's thread waits until the test runs it.

#include "gui/desktop.h"

#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace test_support {

class FakeDesktop : public tray::Desktop {
 public:
  struct Question {
    std::string text;
    std::vector<std::string> choices;
    Answer answer;
  };
  struct Posted {
    std::function<void()> work;
    std::chrono::milliseconds delay;
  };

  void show_menu(const Menu& menu) override {
    std::lock_guard lock(mutex_);
    shown_menu = menu;
    ++menus_shown;
  }
  void show_icon(const std::filesystem::path& path) override {
    std::lock_guard lock(mutex_);
    icon = path;
  }
  void notify(const std::string& title, const std::string& content) override {
    std::lock_guard lock(mutex_);
    notifications.push_back(title + " / " + content);
  }
  void ask(const std::string& text, const std::vector<std::string>& choices, Answer answer) override {
    std::lock_guard lock(mutex_);
    questions.push_back({text, choices, std::move(answer)});
  }
  void set_clipboard(const std::string& text) override {
    std::lock_guard lock(mutex_);
    clipboard = text;
  }
  bool launch(const std::vector<std::string>& argv, const Environment& env) override {
    std::lock_guard lock(mutex_);
    launched.push_back(argv);
    launched_env = env;
    return true;
  }
  void post(std::function<void()> work, std::chrono::milliseconds delay) override {
    std::lock_guard lock(mutex_);
    posted_.push_back({std::move(work), delay});
  }
  void run(std::function<void()> on_termination) override {
    std::lock_guard lock(mutex_);
    termination = std::move(on_termination);
    running = true;
  }
  void quit() override {
    std::lock_guard lock(mutex_);
    running = false;
    ++quits;
  }

  // Runs the work posted so far, and what that posts, as the toolkit's loop would; returns the
  // delays it was posted with.
  std::vector<std::chrono::milliseconds> drain() {
    std::vector<std::chrono::milliseconds> delays;
    for (;;) {
      Posted next;
      {
        std::lock_guard lock(mutex_);
        if (posted_.empty()) return delays;
        next = std::move(posted_.front());
        posted_.pop_front();
      }
      delays.push_back(next.delay);
      next.work();
    }
  }
  std::size_t pending() {
    std::lock_guard lock(mutex_);
    return posted_.size();
  }
  // The loop has ended for good: what is still posted (a controller going away posts its last
  // menu changes) is never run, as with the real toolkit.
  void forget_posted() {
    std::lock_guard lock(mutex_);
    posted_.clear();
  }
  std::vector<std::string> notifications_seen() {
    std::lock_guard lock(mutex_);
    return notifications;
  }

  Menu shown_menu;
  int menus_shown = 0;
  std::filesystem::path icon;
  std::vector<std::string> notifications;
  std::vector<Question> questions;
  std::string clipboard;
  std::vector<std::vector<std::string>> launched;
  Environment launched_env;
  std::function<void()> termination;
  bool running = false;
  int quits = 0;

 private:
  std::mutex mutex_;
  std::deque<Posted> posted_;
};

}  // namespace test_support
