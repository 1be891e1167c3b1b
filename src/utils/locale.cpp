/*
 * Picks the user's locale name by platform. macOS asks osascript through the injected shell,
 * Windows converts its interface language name, and other systems read LANGUAGE or LANG. Each path
 * falls back to en_US when it learns nothing.
 */
#include "utils/setting.h"

#include "log/log.h"
#include "utils/windows.h"

#include <algorithm>
#include <exception>

namespace {

constexpr const char* kDefaultLocale = "en_US";

std::string mac_user_locale(const SystemShell& shell) {
  try {
    auto [status, output] = shell({"osascript", "-e", "user locale of (get system info)"});
    // A non-zero status or empty output counts as no answer and falls through to the default.
    if (status == 0 && !output.empty()) return output;
    logging::get("Utils")->error("osascript gave no user locale (status {})", status);
  } catch (const std::exception& e) {
    logging::get("Utils")->error("Cannot read the user locale: {}", e.what());
  }
  return kDefaultLocale;
}

// Windows writes language and region apart with "-", the catalogues with "_".
std::string windows_locale(const std::optional<std::string>& name) {
  if (!name || name->empty()) return kDefaultLocale;
  std::string locale = *name;
  // "pt-BR" becomes "pt_BR".
  std::replace(locale.begin(), locale.end(), '-', '_');
  return locale;
}

}  // namespace

std::string choose_locale(Platform platform, const LocaleSources& sources) {
  switch (platform) {
    case Platform::Darwin: return mac_user_locale(sources.shell);
    case Platform::Win32: return windows_locale(sources.windows_ui_language);
    case Platform::Others: break;
  }
  return locale_from_env(sources.env);
}

std::string Setting::get_locale(Platform platform) {
  // The live environment, the real shell runner and the Windows language name are gathered here,
  // which keeps choose_locale free of system calls.
  return choose_locale(platform, {current_environment(), &Setting::system_shell, utils::windows::ui_language_name()});
}
