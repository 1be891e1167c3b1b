/*
 * Registers each "set_media_" command with an adapter that accepts numbers in whichever integer or
 * real type the publisher used and fills in omitted trailing arguments. Every "set_state_" report
 * is forwarded to the protocol that answers "get_protocol" at that moment, so a protocol that has
 * been swapped is reached without rewiring. When none answers, a new base protocol takes the call
 * and discards it. start and stop only flip the running flag, and stop also publishes
 * renderer_av_stop.
 */
#include "renderer/renderer.h"

#include "bus/service_bus.h"
#include "log/log.h"
#include "protocol/protocol.h"

namespace renderer {
namespace {

// Whole numbers arrive as int or long long, depending on who published them.
long long whole(const bus::Args& a, size_t i) {
  // int is tried first. Anything else, including an index past the end, goes to bus::arg<long
  // long>.
  if (i < a.size()) {
    if (auto v = std::any_cast<int>(&a[i])) return *v;
  }
  return bus::arg<long long>(a, i);
}

double number(const bus::Args& a, size_t i) {
  if (i < a.size()) {
    // Whole numbers are widened, so a published 2 becomes 2.0. Other types go through
    // bus::arg<double>.
    if (auto v = std::any_cast<int>(&a[i])) return *v;
    if (auto v = std::any_cast<long long>(&a[i])) return static_cast<double>(*v);
  }
  return bus::arg<double>(a, i);
}

}  // namespace

// The default Translate returns its text unchanged.
std::string identity(const std::string& text) { return text; }

// renderer_setting starts as the base RendererSetting, with an empty menu and an empty describe
// array, so it is not null from construction. The lambdas below dispatch virtually when called, so
// derived overrides are reached.
Renderer::Renderer(Translate lang) : renderer_setting(std::make_shared<RendererSetting>()), lang(std::move(lang)) {
  using bus::Args;
  using bus::Kwargs;
  methods_.add("set_media_stop", bus::typed([this] { set_media_stop(); }));
  methods_.add("set_media_pause", bus::typed([this] { set_media_pause(); }));
  methods_.add("set_media_resume", bus::typed([this] { set_media_resume(); }));
  methods_.add("set_media_volume", [this](const Args& a, const Kwargs&) -> std::any {
    // The whole number is narrowed to int for set_media_volume.
    set_media_volume(static_cast<int>(whole(a, 0)));
    return {};
  });
  methods_.add("set_media_mute", bus::typed([this](bool m) { set_media_mute(m); }));
  methods_.add("set_media_url", [this](const Args& a, const Kwargs&) -> std::any {
    // With only a URL, the second argument defaults to "0", the same as the declared default.
    set_media_url(bus::arg<std::string>(a, 0), bus::arg_or<std::string>(a, 1, "0"));
    return {};
  });
  methods_.add("set_media_title", bus::typed([this](std::string t) { set_media_title(t); }));
  methods_.add("set_media_position", bus::typed([this](std::string p) { set_media_position(p); }));
  methods_.add("set_media_sub_file", bus::typed([this](SubtitleFile f) { set_media_sub_file(f); }));
  methods_.add("set_media_sub_show", bus::typed([this](bool b) { set_media_sub_show(b); }));
  methods_.add("set_media_text", [this](const Args& a, const Kwargs&) -> std::any {
    // Without a second argument the call gets 1000, the same as the declared default.
    set_media_text(bus::arg<std::string>(a, 0), a.size() > 1 ? static_cast<int>(whole(a, 1)) : 1000);
    return {};
  });
  methods_.add("set_media_next", [this](const Args& a, const Kwargs&) -> std::any {
    set_media_next(bus::arg<std::string>(a, 0), bus::arg_or<std::string>(a, 1, ""));
    return {};
  });
  methods_.add("set_media_speed", [this](const Args& a, const Kwargs&) -> std::any {
    // No argument means speed 1.0. Otherwise number accepts int, long long or double.
    set_media_speed(a.empty() ? 1.0 : number(a, 0));
    return {};
  });
}

Renderer::~Renderer() = default;

// running is atomic, so other threads may read it while start and stop change it.
void Renderer::start() { running = true; }

void Renderer::stop() {
  // running is cleared before renderer_av_stop is published.
  running = false;
  bus::global().publish("renderer_av_stop");
}

// Reload publishes renderer_av_stop too and ends with running set to true.
void Renderer::reload() {
  stop();
  start();
}

// Never returns null, so the forwarders below call through it without a check. With no protocol,
// each call logs once and hands its data to a new base protocol that discards it.
std::shared_ptr<protocol::Protocol> Renderer::protocol() const {
  if (auto current = bus::last_answer<std::shared_ptr<protocol::Protocol>>("get_protocol")) return current;
  logging::get("Renderer")->error("Unable to find an available protocol.");
  return std::make_shared<protocol::Protocol>();
}

// Each forwarder looks the protocol up again, so two successive reports may reach different
// protocols if it changes in between.
void Renderer::set_state_position(const std::string& data) { protocol()->set_state_position(data); }
void Renderer::set_state_duration(const std::string& data) { protocol()->set_state_duration(data); }
void Renderer::set_state_pause() { protocol()->set_state_pause(); }
void Renderer::set_state_play() { protocol()->set_state_play(); }
void Renderer::set_state_stop() { protocol()->set_state_stop(); }
void Renderer::set_state_eof() { protocol()->set_state_eof(); }
void Renderer::set_state_transport(const std::string& data) { protocol()->set_state_transport(data); }
void Renderer::set_state_transport_error() { protocol()->set_state_transport_error(); }
void Renderer::set_state_mute(bool data) { protocol()->set_state_mute(data); }
void Renderer::set_state_volume(long long data) { protocol()->set_state_volume(data); }
void Renderer::set_state_speed(const protocol::StateValue& data) { protocol()->set_state_speed(data); }
// This one reaches the protocol's set_state_display_subtitle, whose name differs from the
// renderer's.
void Renderer::set_state_subtitle(bool data) { protocol()->set_state_display_subtitle(data); }
void Renderer::set_state_url(const std::string& data) { protocol()->set_state_url(data); }
void Renderer::set_state(const std::string& name, const protocol::StateValue& value) {
  protocol()->set_state(name, value);
}
protocol::StateValue Renderer::get_state(const std::string& name) { return protocol()->get_state(name); }

}  // namespace renderer
