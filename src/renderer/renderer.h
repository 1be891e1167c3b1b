#pragma once
// The renderer contract: the player side of the program. The protocol drives it with the
// "set_media_" commands; it reports the player's state through the "set_state_" forwarders,
// which reach whichever protocol is current. The base does nothing.

#include "bus/command_table.h"
#include "gui/menu_item.h"
#include "protocol/state_value.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace protocol {
class Protocol;
}

namespace renderer {

using Translate = std::function<std::string(const std::string&)>;
std::string identity(const std::string& text);

// A media command that could not reach the player: it is not running, or did not come back
// within the time a command waits for it. Nothing of the command was carried out.
class PlayerUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct SubtitleFile {
  std::string url;
  std::string title;
};

// The renderer's block of the tray's settings menu.
class RendererSetting {
 public:
  virtual ~RendererSetting() = default;
  virtual Menu build_menu() { return {}; }
  // The same settings for the settings page: one object per settings key with its title,
  // kind, default and choices (the menu's texts, untranslated). None for the base.
  virtual nlohmann::ordered_json describe() const { return nlohmann::ordered_json::array(); }
};

class Renderer {
 public:
  explicit Renderer(Translate lang = identity);
  virtual ~Renderer();
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  virtual void start();
  virtual void stop();  // also publishes renderer_av_stop
  virtual void reload();

  // Every "set_media_" command as a channel callback; each becomes a bus channel.
  const bus::CommandTable& methods() const { return methods_; }

  // The current protocol as the bus knows it, or a fresh base protocol (logged) when none answers.
  std::shared_ptr<protocol::Protocol> protocol() const;

  // Media commands. A renderer whose player cannot take a command throws PlayerUnavailable.
  virtual void set_media_stop() {}
  virtual void set_media_pause() {}
  virtual void set_media_resume() {}
  virtual void set_media_volume(int) {}
  virtual void set_media_mute(bool) {}
  virtual void set_media_url(const std::string&, const std::string& = "0") {}
  virtual void set_media_title(const std::string&) {}
  virtual void set_media_position(const std::string&) {}
  virtual void set_media_sub_file(const SubtitleFile&) {}
  virtual void set_media_sub_show(bool) {}
  virtual void set_media_text(const std::string&, int = 1000) {}
  virtual void set_media_speed(double) {}
  // Queues the media to play when the current one ends, without a gap; an empty URL clears it.
  // Loading other media or stopping drops it.
  virtual void set_media_next(const std::string&, const std::string& = "") {}

  virtual void set_state_position(const std::string& data);
  virtual void set_state_duration(const std::string& data);
  virtual void set_state_pause();
  virtual void set_state_play();
  virtual void set_state_stop();
  virtual void set_state_eof();
  virtual void set_state_transport(const std::string& data);
  virtual void set_state_transport_error();
  virtual void set_state_mute(bool data);
  virtual void set_state_volume(long long data);
  virtual void set_state_speed(const protocol::StateValue& data);
  virtual void set_state_subtitle(bool data);
  virtual void set_state_url(const std::string& data);
  virtual void set_state(const std::string& name, const protocol::StateValue& value);
  virtual protocol::StateValue get_state(const std::string& name);

  std::atomic<bool> running{false};
  std::shared_ptr<RendererSetting> renderer_setting;

 protected:
  // Derived renderers and plugins add their "set_media_" commands in their constructors.
  bus::CommandTable methods_;
  Translate lang;
};

}  // namespace renderer
