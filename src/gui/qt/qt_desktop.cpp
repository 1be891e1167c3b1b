#include "gui/qt/qt_desktop.h"

#include "log/log.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QIcon>
#include <QMenu>
#include <QMessageBox>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSocketNotifier>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QThread>
#include <QTimer>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>

namespace tray {
namespace {

auto logger() { return logging::get("gui"); }

// Panels often start after the session's programs; the icon waits this long for one.
constexpr int kTrayWaitMs = 10000;
constexpr int kTrayPollMs = 250;

QString q(const std::string& text) { return QString::fromStdString(text); }

bool names_a_display() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value && *value) return true;
  }
  return false;
}

// Qt ends the process when it cannot open the display it was given; the user then gets our line
// instead of Qt's abort, before anything of the receiver has started.
void on_qt_message(QtMsgType type, const QMessageLogContext&, const QString& message) {
  if (type == QtFatalMsg) {
    const auto first_line = message.section('\n', 0, 0).trimmed();
    std::fprintf(stderr, "tolvex: cannot open the graphical session (%s); tolvex-cli runs the receiver without a tray.\n",
                 first_line.toLocal8Bit().constData());
    std::_Exit(1);
  }
  const auto text = message.toStdString();
  switch (type) {
    case QtDebugMsg:
    case QtInfoMsg: logger()->debug("Qt: {}", text); break;
    case QtWarningMsg: logger()->warn("Qt: {}", text); break;
    default: logger()->error("Qt: {}", text); break;
  }
}

// A termination signal becomes one byte on this pipe, read on the toolkit's thread.
int termination_pipe[2] = {-1, -1};

extern "C" void on_termination_signal(int) {
  const char byte = 1;
  [[maybe_unused]] const auto written = ::write(termination_pipe[1], &byte, 1);
}

}  // namespace

struct QtDesktop::Toolkit {
  Toolkit(int& argc, char** argv) : application(argc, argv) {}

  QApplication application;
  QSystemTrayIcon tray;
  QMenu menu;
  std::list<QMenu*> submenus;       // owned here, rebuilt with the menu
  std::list<QMessageBox*> questions;  // open ones, answered "closed" at quit
  QTimer tray_wait;
  int tray_waited_ms = 0;

  void build(QMenu& target, const Menu& entries) {
    for (const auto& entry : entries) {
      if (!entry) {
        target.addSeparator();
        continue;
      }
      if (!entry->items().empty()) {
        auto* sub = new QMenu(q(entry->text()));
        submenus.push_back(sub);
        build(*sub, entry->items());
        sub->setEnabled(entry->enabled());
        target.addMenu(sub);
        continue;
      }
      QAction* action = target.addAction(q(entry->text()));
      // Only a checked item is a check item: an unchecked one shows no empty box.
      const bool checked = entry->checked().value_or(false);
      action->setCheckable(checked);
      action->setChecked(checked);
      action->setEnabled(entry->enabled());
      QObject::connect(action, &QAction::triggered, [entry] { entry->activate(); });
    }
  }

  // A handler may rebuild the menu from inside its item's own signal, so the old items go
  // once control is back in the loop.
  void rebuild(const Menu& entries) {
    for (QAction* action : menu.actions()) {
      menu.removeAction(action);
      if (action->parent() == &menu) action->deleteLater();
    }
    for (auto* sub : submenus) sub->deleteLater();
    submenus.clear();
    build(menu, entries);
  }

  void show_tray_when_available() {
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
      tray_wait.stop();
      tray.show();
      return;
    }
    tray_waited_ms += kTrayPollMs;
    if (tray_waited_ms >= kTrayWaitMs) {
      tray_wait.stop();
      const std::string line =
          "No system tray on this desktop: Tolvex goes on serving without its icon; stop it with SIGTERM "
          "(kill), change settings at http://127.0.0.1:<port>/, or run tolvex-cli, the receiver without a tray.";
      logger()->error("{}", line);
    }
  }
};

std::variant<std::unique_ptr<QtDesktop>, QtDesktop::Unavailable> QtDesktop::open(int& argc, char** argv) {
  if (!names_a_display()) return Unavailable{"no graphical session (DISPLAY and WAYLAND_DISPLAY are unset)"};
  qInstallMessageHandler(on_qt_message);
  auto toolkit = std::make_unique<Toolkit>(argc, argv);
  // The program lives in the tray: closing a question window must not end it.
  toolkit->application.setQuitOnLastWindowClosed(false);
  return std::unique_ptr<QtDesktop>(new QtDesktop(std::move(toolkit)));
}

QtDesktop::QtDesktop(std::unique_ptr<Toolkit> toolkit) : toolkit_(std::move(toolkit)) {
  auto& t = *toolkit_;
  t.tray.setContextMenu(&t.menu);
  t.tray.setToolTip("Tolvex");
  // A left click opens the same menu: there is no window to show.
  QObject::connect(&t.tray, &QSystemTrayIcon::activated, [&t](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger) t.menu.popup(QCursor::pos());
  });
  t.tray_wait.setInterval(kTrayPollMs);
  QObject::connect(&t.tray_wait, &QTimer::timeout, [&t] { t.show_tray_when_available(); });
}

QtDesktop::~QtDesktop() {
  toolkit_->tray.hide();
  for (auto* sub : toolkit_->submenus) delete sub;
}

void QtDesktop::show_menu(const Menu& menu) {
  if (QThread::currentThread() != toolkit_->application.thread()) {
    post([this, menu] { toolkit_->rebuild(menu); }, std::chrono::milliseconds(0));
    return;
  }
  toolkit_->rebuild(menu);
}

void QtDesktop::show_icon(const std::filesystem::path& icon) {
  const QIcon image(q(icon.string()));
  if (image.isNull()) logger()->error("Cannot load the icon {}", icon.string());
  toolkit_->tray.setIcon(image);
}

void QtDesktop::notify(const std::string& title, const std::string& content) {
  if (!QSystemTrayIcon::supportsMessages() || !toolkit_->tray.isVisible()) {
    logger()->info("{}: {}", title, content);
    return;
  }
  toolkit_->tray.showMessage(q(title), q(content), QSystemTrayIcon::Information);
}

void QtDesktop::ask(const std::string& text, const std::vector<std::string>& choices, Answer answer) {
  auto& t = *toolkit_;
  auto* box = new QMessageBox(QMessageBox::Question, "Tolvex", q(text));
  box->setAttribute(Qt::WA_DeleteOnClose);
  std::vector<QAbstractButton*> buttons;
  for (size_t i = 0; i < choices.size(); ++i) {
    // The first choice is the refusal: Escape and the window's close button pick it.
    const auto role = i == 0 ? QMessageBox::RejectRole : QMessageBox::AcceptRole;
    buttons.push_back(box->addButton(q(choices[i]), role));
  }
  if (!buttons.empty()) box->setEscapeButton(buttons.front());
  if (buttons.size() > 1) box->setDefaultButton(static_cast<QPushButton*>(buttons.back()));
  t.questions.push_back(box);
  QObject::connect(box, &QMessageBox::finished, [&t, box, buttons, answer] {
    t.questions.remove(box);
    std::optional<std::size_t> chosen;
    for (size_t i = 0; i < buttons.size(); ++i) {
      if (box->clickedButton() == buttons[i]) chosen = i;
    }
    answer(chosen);
  });
  box->show();
  box->raise();
}

void QtDesktop::set_clipboard(const std::string& text) { QApplication::clipboard()->setText(q(text)); }

bool QtDesktop::launch(const std::vector<std::string>& argv, const Environment& env) {
  if (argv.empty()) return false;
  QProcess process;
  process.setProgram(q(argv.front()));
  QStringList arguments;
  for (size_t i = 1; i < argv.size(); ++i) arguments << q(argv[i]);
  process.setArguments(arguments);
  QProcessEnvironment environment;
  for (const auto& [name, value] : env) environment.insert(q(name), q(value));
  process.setProcessEnvironment(environment);
  return process.startDetached();
}

void QtDesktop::post(std::function<void()> work, std::chrono::milliseconds delay) {
  auto* application = &toolkit_->application;
  QMetaObject::invokeMethod(
      application,
      [application, work = std::move(work), delay] {
        if (delay.count() > 0) {
          QTimer::singleShot(delay, application, work);
        } else {
          work();
        }
      },
      Qt::QueuedConnection);
}

void QtDesktop::run(std::function<void()> on_termination) {
  auto& t = *toolkit_;
  // Installed now, after the service host: the whole program ends on these signals, through
  // the same steps as Quit, rather than only its service.
  std::unique_ptr<QSocketNotifier> termination;
  if (termination_pipe[0] >= 0 || ::pipe2(termination_pipe, O_CLOEXEC | O_NONBLOCK) == 0) {
    termination = std::make_unique<QSocketNotifier>(termination_pipe[0], QSocketNotifier::Read);
    QObject::connect(termination.get(), &QSocketNotifier::activated, [on_termination] {
      char byte;
      while (::read(termination_pipe[0], &byte, 1) > 0) {
      }
      on_termination();
    });
    struct sigaction action {};
    action.sa_handler = on_termination_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
  } else {
    logger()->error("Cannot watch for termination signals: {}", std::strerror(errno));
  }
  t.tray_waited_ms = 0;
  t.show_tray_when_available();
  if (!t.tray.isVisible()) t.tray_wait.start();
  t.application.exec();
}

void QtDesktop::quit() {
  auto& t = *toolkit_;
  if (QThread::currentThread() != t.application.thread()) {
    post([this] { quit(); }, std::chrono::milliseconds(0));
    return;
  }
  // Open questions end unanswered; their askers hear "closed".
  for (auto* box : std::list<QMessageBox*>(t.questions)) box->reject();
  t.tray_wait.stop();
  t.tray.hide();
  t.application.quit();
}

}  // namespace tray
