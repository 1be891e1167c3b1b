#pragma once
// A renderer that plays nothing and records each media command it receives as one line
// ("set_media_volume 35"), in memory and, when given a path, appended to that file. Told that
// its player is gone, it refuses every command as a renderer without a player does.

#include "renderer/renderer.h"

#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace tests {

class RecordingRenderer : public renderer::Renderer {
 public:
  explicit RecordingRenderer(std::string path = "") : path_(std::move(path)) {}

  std::vector<std::string> commands() {
    std::lock_guard lock(mutex_);
    return commands_;
  }
  void set_player_gone(bool gone) {
    std::lock_guard lock(mutex_);
    gone_ = gone;
  }

  void set_media_stop() override { record("set_media_stop"); }
  void set_media_pause() override { record("set_media_pause"); }
  void set_media_resume() override { record("set_media_resume"); }
  void set_media_volume(int volume) override { record("set_media_volume " + std::to_string(volume)); }
  void set_media_mute(bool mute) override { record(std::string("set_media_mute ") + (mute ? "true" : "false")); }
  void set_media_url(const std::string& url, const std::string& start = "0") override {
    record("set_media_url " + url + " " + start);
  }
  void set_media_title(const std::string& title) override { record("set_media_title " + title); }
  void set_media_position(const std::string& position) override { record("set_media_position " + position); }
  void set_media_sub_file(const renderer::SubtitleFile& file) override { record("set_media_sub_file " + file.url); }
  void set_media_sub_show(bool show) override { record(std::string("set_media_sub_show ") + (show ? "true" : "false")); }
  void set_media_text(const std::string& text, int duration = 1000) override {
    record("set_media_text " + text + " " + std::to_string(duration));
  }
  void set_media_speed(double speed) override { record("set_media_speed " + std::to_string(speed)); }
  void set_media_next(const std::string& url, const std::string& title = "") override {
    record("set_media_next " + url + (title.empty() ? "" : " " + title));
  }

 private:
  void record(const std::string& line) {
    std::lock_guard lock(mutex_);
    if (gone_) throw renderer::PlayerUnavailable("no player for " + line);
    commands_.push_back(line);
    if (!path_.empty()) std::ofstream(path_, std::ios::app) << line << '\n' << std::flush;
  }

  std::string path_;
  std::mutex mutex_;
  std::vector<std::string> commands_;
  bool gone_ = false;
};

}  // namespace tests
