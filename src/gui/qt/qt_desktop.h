#pragma once
// The desktop of Linux and Windows through Qt 6 Widgets: a QSystemTrayIcon with a QMenu drawn
// from the menu model, its notifications, QMessageBox questions, the clipboard and QProcess.

#include "gui/desktop.h"

#include <memory>
#include <optional>
#include <variant>
#include <string>

namespace tray {

class QtDesktop : public Desktop {
 public:
  // Why no desktop can be used: no display named in the environment, or one Qt cannot open.
  struct Unavailable {
    std::string reason;
  };

  // Opens the display; a failure is returned, nothing else is started. Call it once, on the
  // main thread, before anything else of the program starts.
  static std::variant<std::unique_ptr<QtDesktop>, Unavailable> open(int& argc, char** argv);

  ~QtDesktop() override;

  void show_menu(const Menu& menu) override;
  void show_icon(const std::filesystem::path& icon) override;
  void notify(const std::string& title, const std::string& content) override;
  void ask(const std::string& text, const std::vector<std::string>& choices, Answer answer) override;
  void set_clipboard(const std::string& text) override;
  bool launch(const std::vector<std::string>& argv, const Environment& env) override;
  void post(std::function<void()> work, std::chrono::milliseconds delay) override;
  void run(std::function<void()> on_termination) override;
  void quit() override;

 private:
  struct Toolkit;
  explicit QtDesktop(std::unique_ptr<Toolkit> toolkit);

  std::unique_ptr<Toolkit> toolkit_;
};

}  // namespace tray
