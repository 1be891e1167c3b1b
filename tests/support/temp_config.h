/*
 * Each test gets a new ConfigHome in SetUp and drops it in TearDown, which removes the directory
 * before the settings store is reloaded. config_dir and settings_file build the store's file
 * location under that root. write_settings writes that file and then reloads the store, so the
 * test reads the seeded values.
 */
#pragma once
// A fresh per-test configuration directory: XDG_CONFIG_HOME points at a new temporary
// directory and the settings store starts empty.

#include "support/temp_dir.h"
#include "utils/setting.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <fstream>
#include <sstream>
#include <string>

class TempConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    home = std::make_unique<test_support::ConfigHome>();
    root = home->path();
  }
  void TearDown() override {
    home.reset();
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
    // The directory does not exist until something creates it, so seeding must create it first.
    std::filesystem::create_directories(config_dir());
    std::ofstream(settings_file(), std::ios::binary) << text;
    Setting::reload();
  }

  std::unique_ptr<test_support::ConfigHome> home;
  std::filesystem::path root;
};
