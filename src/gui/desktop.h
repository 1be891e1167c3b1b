#pragma once
// What the tray application needs from a desktop toolkit: the tray icon and its menu,
// notifications, questions, the clipboard, starting programs and the event loop. The Qt backend
// (gui/qt) implements it; the tests use a recording fake.

#include "gui/menu_item.h"
#include "utils/environment.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tray {

class Desktop {
 public:
  using Answer = std::function<void(std::optional<std::size_t>)>;

  virtual ~Desktop() = default;

  // The tray icon's menu, drawn from the model as it stands now; an activated item's callback
  // runs on the toolkit's thread.
  virtual void show_menu(const Menu& menu) = 0;
  virtual void show_icon(const std::filesystem::path& icon) = 0;
  // Nothing is shown, and nothing reported, where the desktop has no notifications.
  virtual void notify(const std::string& title, const std::string& content) = 0;
  // Puts a question with these buttons to the user and returns at once. `answer` runs later on
  // the toolkit's thread with the index of the button chosen, or nothing when the question was
  // closed unanswered or could not be shown.
  virtual void ask(const std::string& text, const std::vector<std::string>& choices, Answer answer) = 0;
  virtual void set_clipboard(const std::string& text) = 0;
  // Starts a program without waiting for it; false when it could not be started.
  virtual bool launch(const std::vector<std::string>& argv, const Environment& env) = 0;
  // Runs `work` on the toolkit's thread after `delay`; callable from any thread.
  virtual void post(std::function<void()> work, std::chrono::milliseconds delay = std::chrono::milliseconds(0)) = 0;
  // The event loop, on the calling thread, until quit(). `on_termination` runs on the toolkit's
  // thread when the system asks the program to end (SIGTERM, SIGINT).
  virtual void run(std::function<void()> on_termination) = 0;
  // Removes any notification shown and ends the event loop.
  virtual void quit() = 0;
};

}  // namespace tray
