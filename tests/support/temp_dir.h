#pragma once
// Temporary directories for tests: one removed with its contents at the end, and one that
// also serves as the settings store's configuration home for as long as it lives.

#include "utils/setting.h"

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace test_support {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "tolvex-test") {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary directory");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// XDG_CONFIG_HOME points here and the settings store starts empty, with no temporary name.
class ConfigHome : public TempDir {
 public:
  ConfigHome() : TempDir("tolvex-config") {
    ::setenv("XDG_CONFIG_HOME", path().c_str(), 1);
    Setting::reload();
    Setting::set_temp_friendly_name("");
  }
};

}  // namespace test_support
