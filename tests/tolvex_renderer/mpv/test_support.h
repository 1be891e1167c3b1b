#pragma once
// Shared setup of the mpv tests: a private settings directory, and a recorder of bus channels.

#include "bus/service_bus.h"
#include "support/temp_dir.h"
#include "utils/setting.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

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

// Records every publish on the given channels as "channel arg, arg" texts.
class ChannelRecorder {
 public:
  explicit ChannelRecorder(std::vector<std::string> channels) : channels_(std::move(channels)) {
    for (const auto& channel : channels_) {
      bus::global().subscribe(channel, this, "record", [this, channel](const bus::Args& args, const bus::Kwargs& kwargs) {
        std::string text = channel;
        for (size_t i = 0; i < args.size(); ++i) {
          text += i == 0 ? " " : ", ";
          if (auto s = std::any_cast<std::string>(&args[i])) text += *s;
        }
        if (auto sound = kwargs.find("sound"); sound != kwargs.end()) {
          text += std::any_cast<bool>(sound->second) ? " (sound)" : " (silent)";
        }
        std::lock_guard lock(mutex_);
        seen_.push_back(text);
        return std::any();
      });
    }
  }
  ~ChannelRecorder() {
    for (const auto& channel : channels_) bus::global().unsubscribe(channel, this, "record");
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  long count(const std::string& text) {
    const auto all = seen();
    return std::count(all.begin(), all.end(), text);
  }

 private:
  std::vector<std::string> channels_;
  std::mutex mutex_;
  std::vector<std::string> seen_;
};

// Polls until the condition holds or the time is up.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace mpv::test
