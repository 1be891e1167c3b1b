// The user's locale as each platform gives it: macOS through osascript (a recording shell
// here), Windows' language name, LANGUAGE and LANG elsewhere.

#include "utils/setting.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using Result = std::pair<int, std::string>;
using Command = std::vector<std::string>;

// One scenario: platform, environment, what the stubbed shell answers, the Windows language name
// and the expected locale.
struct LocaleCase {
  const char* name;
  Platform platform;
  Environment env;
  std::optional<Result> shell_answer;  // none: osascript cannot be started
  // The Windows language name in hyphenated form, such as "zh-CN"; empty when Windows gives none.
  std::optional<std::string> windows;
  const char* expected;
};

TEST(ChooseLocale, EachPlatformHasItsSource) {
  const Environment zh = {{"LANG", "zh_CN.UTF-8"}};
  // Only Darwin asks the shell, and a failed or unstartable osascript gives en_US rather than
  // LANG. Windows turns "zh-CN" into zh_CN and ignores LANG. Other platforms read the environment
  // and ignore both the shell and the Windows name.
  const LocaleCase cases[] = {
      {"macOS user locale", Platform::Darwin, zh, Result{0, "fr_FR"}, std::nullopt, "fr_FR"},
      {"macOS osascript fails", Platform::Darwin, zh, Result{1, ""}, std::nullopt, "en_US"},
      {"macOS osascript cannot start", Platform::Darwin, zh, std::nullopt, std::nullopt, "en_US"},
      {"Windows language name", Platform::Win32, zh, Result{0, "fr_FR"}, "zh-CN", "zh_CN"},
      {"Windows without a name", Platform::Win32, zh, Result{0, "fr_FR"}, std::nullopt, "en_US"},
      {"Linux reads the environment", Platform::Others, zh, Result{0, "fr_FR"}, "de-DE", "zh_CN"},
      {"Linux without LANGUAGE and LANG", Platform::Others, {}, Result{0, "fr_FR"}, "de-DE", "en_US"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Command> calls;
    // Records every command and throws when there is no answer, which stands for osascript failing
    // to start.
    const SystemShell shell = [&](const Command& command) {
      calls.push_back(command);
      if (!c.shell_answer) throw std::runtime_error("cannot start osascript");
      return *c.shell_answer;
    };
    EXPECT_EQ(choose_locale(c.platform, {c.env, shell, c.windows}), c.expected);
    // osascript must be run exactly once on Darwin and never on any other platform.
    const auto expected_calls = c.platform == Platform::Darwin
                                    ? std::vector<Command>{{"osascript", "-e", "user locale of (get system info)"}}
                                    : std::vector<Command>{};
    EXPECT_EQ(calls, expected_calls);
  }
}

}  // namespace
