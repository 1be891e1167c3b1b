// Recording Renderer: plays nothing and writes every command a control point sends to the log,
// both to standard error and to the log file that the settings page shows (Advanced Setting,
// Log). Pick it in the tray's Renderers menu to watch what a phone asks of a receiver.

#include <tolvex/plugin.h>

#include "bus/service_bus.h"
#include "gui/menu_item.h"
#include "log/log.h"

#include <string>

namespace {

// The tray's settings menu shows this block while the renderer is in use.
class RecordingSetting : public renderer::RendererSetting {
 public:
  Menu build_menu() override {
    return {std::make_shared<MenuItem>("Recording Renderer: commands go to the log", nullptr, std::nullopt, false)};
  }
};

std::string on_off(bool value) { return value ? "on" : "off"; }

}  // namespace

class RecordingRenderer : public renderer::Renderer {
 public:
  RecordingRenderer() { renderer_setting = std::make_shared<RecordingSetting>(); }

  void start() override {
    Renderer::start();
    record("started");
  }
  void stop() override {
    record("stopped");
    Renderer::stop();
  }

  void set_media_url(const std::string& url, const std::string& start) override {
    record("set_media_url " + url + " from " + start);
  }
  void set_media_title(const std::string& title) override { record("set_media_title " + title); }
  void set_media_resume() override { record("set_media_resume"); }
  void set_media_pause() override { record("set_media_pause"); }
  void set_media_stop() override { record("set_media_stop"); }
  void set_media_position(const std::string& position) override { record("set_media_position " + position); }
  void set_media_volume(int volume) override { record("set_media_volume " + std::to_string(volume)); }
  void set_media_mute(bool mute) override { record("set_media_mute " + on_off(mute)); }
  void set_media_speed(double speed) override { record("set_media_speed " + std::to_string(speed)); }
  void set_media_sub_file(const renderer::SubtitleFile& file) override { record("set_media_sub_file " + file.url); }
  void set_media_sub_show(bool show) override { record("set_media_sub_show " + on_off(show)); }
  void set_media_text(const std::string& text, int duration) override {
    record("set_media_text " + text + " for " + std::to_string(duration) + " ms");
  }

 private:
  static void record(const std::string& what) {
    logging::get("RecordingRenderer")->info("{}", what);
    bus::global().log("RecordingRenderer " + what);
  }
};

TOLVEX_PLUGIN_CLASS(RecordingRenderer)
