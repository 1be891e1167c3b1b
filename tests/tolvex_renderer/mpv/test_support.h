#pragma once
// Shared setup of the mpv tests: a private settings directory.

#include "support/eventually.h"
#include "support/temp_dir.h"
#include "utils/setting.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace mpv::test {

using TempDir = test_support::TempDir;

// Points the settings store at a settings directory of its own.
inline void use_settings_dir(const std::filesystem::path& config_home, const nlohmann::json& settings = nullptr) {
  ::setenv("XDG_CONFIG_HOME", config_home.c_str(), 1);
  if (!settings.is_null()) {
    std::filesystem::create_directories(config_home / "Tolvex");
    std::ofstream(config_home / "Tolvex" / "tolvex_setting.json") << settings.dump();
  }
  Setting::reload();
}

inline nlohmann::json saved_settings() {
  std::ifstream in(setting_file_path());
  return nlohmann::json::parse(in);
}

using test_support::eventually;

}  // namespace mpv::test
