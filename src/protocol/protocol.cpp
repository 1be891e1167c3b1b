/*
 * Registers a bus callback for each "set_state_" operation at construction and gives every virtual
 * a base body: setters that ignore their input and getters that answer fixed defaults. A derived
 * protocol overrides only what it tracks, and the table still reaches those overrides. The HTTP
 * handler is made lazily through the make_handler hook under a mutex, so a derived protocol can
 * supply its own handler type and all callers share one instance. The renderer is not held: it is
 * looked up on the bus at each call.
 */
#include "protocol/protocol.h"

#include "bus/bus_helpers.h"
#include "protocol/handler.h"

namespace protocol {

// The lambdas capture this and make virtual calls when the channel fires, not during construction,
// so a derived protocol's override is the one reached.
Protocol::Protocol() {
  methods_.add("set_state_position", bus::typed([this](std::string d) { set_state_position(d); }));
  methods_.add("set_state_duration", bus::typed([this](std::string d) { set_state_duration(d); }));
  methods_.add("set_state_pause", bus::typed([this] { set_state_pause(); }));
  methods_.add("set_state_play", bus::typed([this] { set_state_play(); }));
  methods_.add("set_state_stop", bus::typed([this] { set_state_stop(); }));
  methods_.add("set_state_eof", bus::typed([this] { set_state_eof(); }));
  methods_.add("set_state_transport", bus::typed([this](std::string d) { set_state_transport(d); }));
  methods_.add("set_state_transport_error", bus::typed([this] { set_state_transport_error(); }));
  methods_.add("set_state_mute", bus::typed([this](bool d) { set_state_mute(d); }));
  // A volume may arrive as int or long long. The int case is tried first and anything else goes
  // through bus::arg<long long>, so a published int 50 reaches set_state_volume as 50LL.
  methods_.add("set_state_volume", [this](const bus::Args& a, const bus::Kwargs&) -> std::any {
    const auto& v = a.empty() ? std::any() : a[0];
    if (auto i = std::any_cast<int>(&v)) {
      set_state_volume(*i);
    } else {
      set_state_volume(bus::arg<long long>(a, 0));
    }
    return {};
  });
  // Text stays text, so "1.5" is passed on as a string. An int 2 becomes 2LL, and any other value
  // is read as a double.
  methods_.add("set_state_speed", [this](const bus::Args& a, const bus::Kwargs&) -> std::any {
    const auto& v = a.empty() ? std::any() : a[0];
    if (auto s = std::any_cast<std::string>(&v)) {
      set_state_speed(*s);
    } else if (auto i = std::any_cast<int>(&v)) {
      set_state_speed(static_cast<long long>(*i));
    } else {
      set_state_speed(bus::arg<double>(a, 0));
    }
    return {};
  });
  methods_.add("set_state_display_subtitle", bus::typed([this](bool d) { set_state_display_subtitle(d); }));
  methods_.add("set_state_url", bus::typed([this](std::string d) { set_state_url(d); }));
}

Protocol::~Protocol() = default;

// The lock makes two first callers share one handler. make_handler runs here, after construction,
// so the derived override is used.
std::shared_ptr<Handler> Protocol::handler() {
  std::lock_guard lock(handler_mutex_);
  if (!handler_) handler_ = make_handler();
  return handler_;
}

std::shared_ptr<Handler> Protocol::make_handler() { return std::make_shared<Handler>(); }

// Base start and stop are empty, so reload does something only when a derived protocol overrides
// them.
void Protocol::reload() {
  stop();
  start();
}

// Asks the bus for the last answer to "get_renderer". A null result is logged and still returned,
// so callers must check it.
std::shared_ptr<renderer::Renderer> Protocol::renderer() const {
  auto current = bus::last_answer<std::shared_ptr<renderer::Renderer>>("get_renderer");
  if (!current) logging::get("Protocol")->error("Unable to find an available renderer.");
  return current;
}

// The base setters discard their argument.
void Protocol::set_state_position(const std::string&) {}
void Protocol::set_state_duration(const std::string&) {}
void Protocol::set_state_pause() {}
void Protocol::set_state_play() {}
void Protocol::set_state_stop() {}
void Protocol::set_state_eof() {}
void Protocol::set_state_transport(const std::string&) {}
void Protocol::set_state_transport_error() {}
void Protocol::set_state_mute(bool) {}
void Protocol::set_state_volume(long long) {}
void Protocol::set_state_speed(const StateValue&) {}
void Protocol::set_state_display_subtitle(bool) {}
void Protocol::set_state_url(const std::string&) {}
// set_state keeps nothing, so get_state has nothing to read back and answers empty text for every
// name.
void Protocol::set_state(const std::string&, const StateValue&) {}
StateValue Protocol::get_state(const std::string&) { return std::string(); }

// Defaults for a protocol that tracks no player: empty title and URL, zero position and duration,
// volume 80 as a whole number, unmuted, "STOPPED" with status "OK", speed as the text "1", and
// subtitles shown.
StateValue Protocol::get_state_title() { return std::string(); }
StateValue Protocol::get_state_url() { return std::string(); }
StateValue Protocol::get_state_position() { return std::string("00:00:00"); }
StateValue Protocol::get_state_duration() { return std::string("00:00:00"); }
StateValue Protocol::get_state_volume() { return 80LL; }
StateValue Protocol::get_state_mute() { return false; }
StateValue Protocol::get_state_transport_state() { return std::string("STOPPED"); }
StateValue Protocol::get_state_transport_status() { return std::string("OK"); }
StateValue Protocol::get_state_speed() { return std::string("1"); }
StateValue Protocol::get_state_display_subtitle() { return true; }

}  // namespace protocol
