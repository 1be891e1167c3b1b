#pragma once
// A fresh per-test configuration directory: XDG_CONFIG_HOME points at a new temporary
// directory and the settings store starts empty.

#include "utils/setting.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

class TempConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tolvex-test-XXXXXX";
    root = mkdtemp(pattern);
    setenv("XDG_CONFIG_HOME", root.c_str(), 1);
    Setting::reload();
    Setting::set_temp_friendly_name("");
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    Setting::reload();
  }

  std::filesystem::path config_dir() const { return root / "Tolvex"; }
  std::filesystem::path settings_file() const { return config_dir() / "tolvex_setting.json"; }

  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  void write_settings(const std::string& text) const {
    std::filesystem::create_directories(config_dir());
    std::ofstream(settings_file(), std::ios::binary) << text;
    Setting::reload();
  }

  std::filesystem::path root;
};
