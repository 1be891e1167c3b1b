#include "utils/windows.h"

#include "utils/translatable.h"

#ifdef _WIN32
#include "log/log.h"
#include "utils/platform.h"

#include <windows.h>

#include <filesystem>
#include <system_error>
#endif

namespace utils::windows {

namespace {

const char* const kDevelopmentRun = N_("Not support to set start at login.");

}  // namespace

#ifdef _WIN32

namespace {

// A run from the build tree (bin\ beside CMakeCache.txt) is not the installed program, whose
// path the Run key would keep after the build tree is gone.
bool is_development_run(const std::filesystem::path& program) {
  std::error_code ec;
  return std::filesystem::exists(program.parent_path().parent_path() / "CMakeCache.txt", ec);
}

}  // namespace

std::optional<std::string> ui_language_name() {
  wchar_t name[LOCALE_NAME_MAX_LENGTH];
  const LCID id = MAKELCID(GetUserDefaultUILanguage(), SORT_DEFAULT);
  const int n = LCIDToLocaleName(id, name, LOCALE_NAME_MAX_LENGTH, 0);
  if (n <= 1) return std::nullopt;
  return std::filesystem::path(std::wstring(name, static_cast<size_t>(n - 1))).string();
}

std::pair<int, std::string> set_run_key(bool launch) {
  const auto program = executable_path();
  if (is_development_run(program)) return {1, kDevelopmentRun};
  HKEY key = nullptr;
  const LSTATUS opened = RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run", 0,
                                       KEY_SET_VALUE, &key);
  if (opened != ERROR_SUCCESS) {
    logging::get("Utils")->error("Cannot open the Run key: {}", std::system_category().message(opened));
    return {static_cast<int>(opened), N_("Cannot open the list of programs started at login.")};
  }
  logging::get("Utils")->info("{}", program.string());
  const std::wstring value = program.wstring();
  const LSTATUS done =
      launch ? RegSetValueExW(key, L"Tolvex", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                              static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)))
             : RegDeleteValueW(key, L"Tolvex");
  RegCloseKey(key);
  // A value that is already gone, or cannot be written, is logged; the caller sees success.
  if (done != ERROR_SUCCESS) logging::get("Utils")->error("Run key: {}", std::system_category().message(done));
  return {0, ""};
}

#else

std::optional<std::string> ui_language_name() { return std::nullopt; }

// A build for another system is never the packaged Windows program.
std::pair<int, std::string> set_run_key(bool) { return {1, kDevelopmentRun}; }

#endif

}  // namespace utils::windows
