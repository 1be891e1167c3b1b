// DLNA with Volume Limit: the built-in DLNA protocol, except that no control point can set the
// volume above a ceiling, the settings key "VolumeLimit" (0 to 100; 70 when absent). A phone
// that asks for 100 gets the ceiling, and its volume slider shows what was set.

#include <tolvex/plugin.h>

#include "log/log.h"
#include "tolvex_protocol/dlna/dlna_protocol.h"
#include "utils/setting.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>
#include <string>

namespace {

int whole_number(const std::string& text) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    throw std::invalid_argument("\"" + text + "\" is not a whole number");
  }
  return value;
}

int volume_limit() {
  const auto stored = Setting::get("VolumeLimit", 70);
  return stored.is_number_integer() ? std::clamp(stored.get<int>(), 0, 100) : 70;
}

}  // namespace

class VolumeLimitProtocol : public protocol::DLNAProtocol {
 public:
  VolumeLimitProtocol() : limit_(volume_limit()) {
    // Replaces the built-in SetVolume; every other action stays as DLNAProtocol has it.
    add_action_handler("RenderingControl_SetVolume", [this](const std::map<std::string, protocol::Argument>& args) {
      const auto desired = args.find("DesiredVolume");
      const int wanted = whole_number(desired == args.end() ? "" : desired->second.value.value_or(""));
      const int volume = std::min(wanted, limit_);
      if (volume != wanted) logging::get("Protocol")->info("Volume {} asked, {} set (VolumeLimit)", wanted, volume);
      auto player = renderer();
      if (!player) throw std::runtime_error("no renderer to set the volume on");
      player->set_media_volume(volume);
      set_state_volume(volume);  // what control points read back and are told in events
      return protocol::soap::Results{};
    });
  }

 private:
  const int limit_;
};

TOLVEX_PLUGIN_CLASS(VolumeLimitProtocol)
