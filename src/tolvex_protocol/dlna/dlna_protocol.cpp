/*
 * Implements the DLNA renderer protocol over a table of UPnP state variables that is filled from
 * the service descriptions and guarded by state_mutex_. The constructor registers handlers for the
 * actions that drive the player, then loads the services and sets the initial values; the order
 * matters, because set_state rejects any variable the descriptions did not declare. Every write
 * goes through set_state, which bumps a version counter, queues evented variables and wakes the
 * subscription machinery on the first queued change; take_changes later swaps that queue out on
 * the event thread. prepare turns a control body into a PreparedCall. Registered actions call the
 * renderer and then write their inputs back into the table, while the rest read their outputs from
 * the table, reusing the last answer while the version is unchanged. Player failures become UPnP
 * error codes.
 */
#include "tolvex_protocol/dlna/dlna_protocol.h"

#include "bus/service_bus.h"
#include "log/log.h"
#include "renderer/renderer.h"
#include "tolvex_protocol/dlna/dlna_handler.h"
#include "tolvex_protocol/dlna/transport_values.h"
#include "utils/setting.h"

#include <algorithm>
#include <charconv>
#include <set>

namespace protocol {
namespace {


const std::shared_ptr<spdlog::logger>& logger() {
  static const auto protocol_logger = logging::get("Protocol");
  return protocol_logger;
}

// Control points poll these continuously.
const std::set<std::string> QUIET_ACTIONS = {"AVTransport_GetPositionInfo", "AVTransport_GetTransportInfo",
                                             "RenderingControl_GetVolume"};
// Handlers named here are logged without their results, which would otherwise fill the log.
const std::set<std::string> LONG_RESULTS = {"ConnectionManager_GetProtocolInfo", "AVTransport_GetPositionInfo"};

// Prints the map in key order, for example {InstanceID: 0, Speed: 1}. The size test adds the
// separator only after the first entry.
std::string describe(const std::map<std::string, std::string>& params) {
  std::string text = "{";
  for (const auto& [name, value] : params) {
    if (text.size() > 1) text += ", ";
    text += name + ": " + value;
  }
  return text + "}";
}

std::string describe(const soap::Results& results) {
  std::string text = "{";
  for (const auto& [name, value] : results) {
    if (text.size() > 1) text += ", ";
    text += name + ": " + to_text(value);
  }
  return text + "}";
}

// An absent argument and an argument with no value both give "", so callers cannot tell them
// apart.
std::string value_of(const std::map<std::string, Argument>& args, const std::string& name) {
  auto it = args.find(name);
  return it == args.end() ? "" : it->second.value.value_or("");
}

// Runs a command on the player; a player that cannot take it fails the action with `code`.
template <class Command>
void on_player(int code, Command command) {
  // Only PlayerUnavailable is turned into the UPnP code; any other exception passes through and
  // ends as a plain 500.
  try {
    command();
  } catch (const renderer::PlayerUnavailable& e) {
    logger()->error("the player did not take the command: {}", e.what());
    throw soap::UPnPError(code);
  }
}

}  // namespace

DLNAProtocol::DLNAProtocol() : DLNAProtocol(XMLPath::DESCRIPTION()) {}

// subscriptions_ gets three callbacks that capture this: one to drain queued changes, one to read
// a variable and one to find a variable's service.
DLNAProtocol::DLNAProtocol(const std::filesystem::path& description)
    : subscriptions_({[this] { return take_changes(); }, [this](const std::string& name) { return get_state(name); },
                      [this](const std::string& name) { return service_of(name); }}) {
  add_action_handler("RenderingControl_SetVolume", [this](const auto& a) { return set_volume(a); });
  add_action_handler("RenderingControl_SetMute", [this](const auto& a) { return set_mute(a); });
  add_action_handler("AVTransport_SetAVTransportURI", [this](const auto& a) { return set_av_transport_uri(a); });
  add_action_handler("AVTransport_SetNextAVTransportURI",
                     [this](const auto& a) { return set_next_av_transport_uri(a); });
  add_action_handler("AVTransport_Play", [this](const auto& a) { return play(a); });
  add_action_handler("AVTransport_Pause", [this](const auto& a) { return pause(a); });
  add_action_handler("AVTransport_Seek", [this](const auto& a) { return seek(a); });
  add_action_handler("AVTransport_Stop", [this](const auto& a) { return stop_media(a); });
  add_action_handler("AVTransport_SetPlayMode", [this](const auto& a) { return set_play_mode(a); });
  add_action_handler("AVTransport_Next", [this](const auto& a) { return next(a); });
  add_action_handler("AVTransport_Previous", [this](const auto& a) { return previous(a); });
  // Must come before init_state, because set_state throws out_of_range for any name missing from
  // state_list.
  init_services(description);
  init_state();
}

// Stops the subscription machinery while the members its callbacks reach through this still exist.
DLNAProtocol::~DLNAProtocol() { stop(); }

std::shared_ptr<Handler> DLNAProtocol::make_handler() { return std::make_shared<DLNAHandler>(); }

void DLNAProtocol::add_action_handler(const std::string& name, ActionHandler handler) {
  // Registering the same name again replaces the earlier handler.
  handlers_[name] = std::move(handler);
}

void DLNAProtocol::init_services(const std::filesystem::path& description) {
  protocol::init_services(state_list, description);
}

void DLNAProtocol::init_state() {
  set_state("CurrentPlayMode", std::string("NORMAL"));
  // Passes through upnp_speed, so the stored value is the matching allowed text, not the number.
  set_state("TransportPlaySpeed", 1LL);
  set_state("TransportStatus", std::string("OK"));
  set_state("RelativeCounterPosition", 2147483647LL);
  set_state("AbsoluteCounterPosition", 2147483647LL);
  set_state("A_ARG_TYPE_Direction", std::string("Output"));
  set_state("CurrentConnectionIDs", std::string("0"));
  set_state("PlaybackStorageMedium", std::string("None"));
  {
    // refresh_transport_actions changes state_list and state_queue without locking, so the caller
    // must hold the lock.
    std::lock_guard lock(state_mutex_);
    refresh_transport_actions();
  }
  std::string sink = Setting::load_xml(XMLPath::PROTOCOL_INFO());
  const auto first = sink.find_first_not_of(" \t\r\n");
  const auto last = sink.find_last_not_of(" \t\r\n");
  // Surrounding whitespace is trimmed, so " http-get:*:*:* \n" is stored as "http-get:*:*:*". A
  // file of only whitespace stores "".
  set_state("SinkProtocolInfo", first == std::string::npos ? std::string() : sink.substr(first, last - first + 1));
}

// ---- state table ----

void DLNAProtocol::set_state(const std::string& state_name, const StateValue& state_value) {
  bool first_change = false;
  {
    std::lock_guard lock(state_mutex_);
    auto it = state_list.find(state_name);
    if (it == state_list.end()) throw std::out_of_range("no state variable " + state_name);
    StateValue value = state_value;
    if (state_name == "TransportPlaySpeed") {
      auto speed = upnp_speed(it->second, state_value);
      // A speed that cannot be mapped is dropped without an error. Nothing is stored, queued or
      // versioned.
      if (!speed) return;
      value = std::move(*speed);
    }
    // Read before the push, so only the change that fills an empty queue wakes the event thread.
    const bool was_empty = state_queue.empty();
    if (is_queued_variable(state_name)) {
      logger()->debug("setState {} {}", state_name, to_text(value));
      state_queue.emplace_back(state_name, value);
    }
    it->second.set_value(std::move(value));
    // Every write bumps the version, evented or not, and this is what makes cached query answers
    // stale.
    ++state_version_;
    if (state_name == "TransportState" || state_name == "CurrentTrackURI" || state_name == "NextAVTransportURI") {
      // The derived CurrentTransportActions is queued after the change that caused it.
      refresh_transport_actions();
    }
    first_change = was_empty && !state_queue.empty();
  }
  // The event thread sleeps until the first change of a cycle is queued.
  if (first_change) subscriptions_.changed();
}

// Precondition: state_mutex_ is held. It does nothing when actions, state or URI is missing from
// the description, and NextAVTransportURI is optional. It queues only when the computed text
// differs from the stored one, and it queues without asking is_queued_variable.
void DLNAProtocol::refresh_transport_actions() {
  const auto actions = state_list.find("CurrentTransportActions");
  const auto state = state_list.find("TransportState");
  const auto uri = state_list.find("CurrentTrackURI");
  const auto next = state_list.find("NextAVTransportURI");
  if (actions == state_list.end() || state == state_list.end() || uri == state_list.end()) return;
  const bool has_next = next != state_list.end() && !to_text(next->second.value).empty();
  std::string now =
      avt::transport_actions(to_text(state->second.value), !to_text(uri->second.value).empty(), has_next);
  if (to_text(actions->second.value) == now) return;
  state_queue.emplace_back(actions->first, now);
  actions->second.set_value(std::move(now));
}

std::optional<std::string> DLNAProtocol::upnp_speed(const StateVariable& variable, const StateValue& value) {
  // Control points compare the text with the allowed values: the player's 1.0 is written "1".
  const std::vector<std::string> allowed = variable.allowedValueList.value_or(std::vector<std::string>{"1"});
  if (const auto* text = std::get_if<std::string>(&value)) {
    // An empty text is not a speed, and the caller keeps the old value.
    if (text->empty()) return std::nullopt;
    if (std::find(allowed.begin(), allowed.end(), *text) != allowed.end()) return *text;
    const auto factor = avt::parse_speed(*text);
    return factor ? avt::nearest_speed(*factor, allowed) : std::optional<std::string>();
  }
  if (const auto* real = std::get_if<double>(&value)) return avt::nearest_speed(*real, allowed);
  if (const auto* number = std::get_if<long long>(&value)) return avt::nearest_speed(static_cast<double>(*number), allowed);
  // Any other variant alternative, such as a bool, cannot be a speed.
  return std::nullopt;
}

std::vector<std::string> DLNAProtocol::allowed_values(const std::string& state_name) {
  std::lock_guard lock(state_mutex_);
  auto it = state_list.find(state_name);
  if (it == state_list.end()) throw std::out_of_range("no state variable " + state_name);
  // A variable with no allowed list gives an empty vector. Callers that search it then reject
  // every value.
  return it->second.allowedValueList.value_or(std::vector<std::string>{});
}

StateValue DLNAProtocol::get_state(const std::string& state_name) {
  std::lock_guard lock(state_mutex_);
  auto it = state_list.find(state_name);
  if (it == state_list.end()) throw std::out_of_range("no state variable " + state_name);
  // Returns a copy, so callers never hold a reference into the table after the lock is released.
  return it->second.value;
}

void DLNAProtocol::set_state_position(const std::string& data) {
  set_state("RelativeTimePosition", data);
  set_state("AbsoluteTimePosition", data);
}

void DLNAProtocol::set_state_duration(const std::string& data) {
  set_state("CurrentTrackDuration", data);
  set_state("CurrentMediaDuration", data);
}

void DLNAProtocol::set_state_pause() { set_state_transport("PAUSED_PLAYBACK"); }
void DLNAProtocol::set_state_play() { set_state_transport("PLAYING"); }
void DLNAProtocol::set_state_stop() { set_state_transport("STOPPED"); }
void DLNAProtocol::set_state_eof() { set_state_transport("NO_MEDIA_PRESENT"); }

void DLNAProtocol::set_state_transport(const std::string& data) {
  set_state("TransportState", data);
  set_state("TransportStatus", std::string("OK"));
}

void DLNAProtocol::set_state_transport_error() {
  set_state("TransportState", std::string("STOPPED"));
  set_state("TransportStatus", std::string("ERROR_OCCURRED"));
}

void DLNAProtocol::set_state_mute(bool data) { set_state("Mute", data); }
void DLNAProtocol::set_state_volume(long long data) { set_state("Volume", data); }
void DLNAProtocol::set_state_speed(const StateValue& data) { set_state("TransportPlaySpeed", data); }
void DLNAProtocol::set_state_display_subtitle(bool data) { set_state("DisplayCurrentSubtitle", data); }
void DLNAProtocol::set_state_url(const std::string& data) {
  // The renderer reports the queued next media as playing once the current one has ended.
  if (!data.empty() && to_text(get_state("NextAVTransportURI")) == data) {
    promote_next();
    return;
  }
  set_state("CurrentTrackURI", data);
}

StateValue DLNAProtocol::get_state_title() { return get_state("CurrentTrackTitle"); }
StateValue DLNAProtocol::get_state_url() { return get_state("CurrentTrackURI"); }
StateValue DLNAProtocol::get_state_position() { return get_state("RelativeTimePosition"); }
StateValue DLNAProtocol::get_state_duration() { return get_state("CurrentMediaDuration"); }
StateValue DLNAProtocol::get_state_volume() { return get_state("Volume"); }
StateValue DLNAProtocol::get_state_mute() { return get_state("Mute"); }
StateValue DLNAProtocol::get_state_transport_state() { return get_state("TransportState"); }
StateValue DLNAProtocol::get_state_transport_status() { return get_state("TransportStatus"); }
StateValue DLNAProtocol::get_state_speed() { return get_state("TransportPlaySpeed"); }
StateValue DLNAProtocol::get_state_display_subtitle() { return truth(get_state("DisplayCurrentSubtitle")); }

// ---- control ----

std::string DLNAProtocol::call(std::string_view rawbody) { return prepare(rawbody).run(); }

DLNAProtocol::PreparedCall DLNAProtocol::prepare(std::string_view rawbody) {
  std::shared_ptr<const soap::ControlRequest> request = decoded_.decode(rawbody);
  // The key into handlers_, QUIET_ACTIONS and answers_, for example "AVTransport_Play".
  std::string handler_name = request->service + "_" + request->action;
  // Control points poll these several times a second: neither the request nor its answer is
  // logged.
  const bool quiet = QUIET_ACTIONS.contains(handler_name);
  if (!quiet) logger()->info("{} {}", handler_name, describe(request->params));

  // The service is shared, not copied: the call holds it, and with it its action.
  auto service = Service::get(request->service);
  auto action = service->actions.find(request->action);
  if (action == service->actions.end()) {
    // Reaches DLNAHandler::POST as a generic 500, not a SOAP fault.
    throw std::runtime_error("service " + request->service + " has no action " + request->action);
  }
  auto handler = handlers_.find(handler_name);
  PreparedCall prepared;
  // Only registered handlers count as driving the player. Everything else is a read-only query
  // answered from the table.
  prepared.drives_player = handler != handlers_.end();
  // Captures this, so the call must not run after the protocol is gone.
  prepared.run = [this, request = std::move(request), handler_name = std::move(handler_name), quiet,
                  declared = &action->second, service = std::move(service),
                  handler = prepared.drives_player ? handler->second : ActionHandler()] {
    soap::Results results;
    std::optional<std::string> kept;
    std::optional<std::uint64_t> version;
    if (handler) {
      std::map<std::string, Argument> args;
      // Every declared input is copied with its related state name and gets the request's value
      // when one was sent. Request parameters the action does not declare are ignored.
      for (const Argument& input : declared->input) {
        Argument arg = input;
        if (auto p = request->params.find(input.name); p != request->params.end()) arg.value = p->second;
        args.insert_or_assign(arg.name, std::move(arg));
      }
      // If the handler throws, the loop below is skipped and no input reaches the table.
      results = handler(args);
      // Only an action that was carried out leaves its inputs in the state: a refused play mode
      // or speed must not show in GetTransportSettings or GetTransportInfo.
      for (const Argument& input : declared->input) {
        // Inputs with no value are not written. Each value goes through set_state, so a Speed is
        // mapped by upnp_speed like any other speed.
        if (const auto& value = args.at(input.name).value) set_state(input.state, *value);
      }
    } else {
      // Quiet queries skip building results when a cached answer is still valid.
      Snapshot now = snapshot(handler_name, service, *declared, !quiet);
      results = std::move(now.results);
      kept = std::move(now.answer);
      // version is set only when nothing was cached, so only a freshly built answer is offered to
      // keep_answer.
      if (!kept) version = now.version;
    }
    if (!quiet) {
      if (LONG_RESULTS.contains(handler_name)) {
        logger()->info("{}", handler_name);
      } else {
        logger()->info("{} {}", handler_name, describe(results));
      }
    }
    if (kept) return std::move(*kept);
    std::string answer = soap::build_answer(request->action, service->namespace_, results);
    if (version) keep_answer(handler_name, service, *version, answer);
    return answer;
  };
  return prepared;
}

DLNAProtocol::Snapshot DLNAProtocol::snapshot(const std::string& handler_name,
                                              const std::shared_ptr<const Service>& service, const Action& action,
                                              bool with_results) {
  Snapshot now;
  std::lock_guard lock(state_mutex_);
  now.version = state_version_;
  const auto kept = answers_.find(handler_name);
  // A cached answer counts only at the same version and for the same Service object. A service
  // registered again under the same name is a new object, so the cache misses.
  if (kept != answers_.end() && kept->second.version == now.version && kept->second.service.lock() == service) {
    now.answer = kept->second.text;
    // When results are wanted for logging, they are still read from the table, but the kept text
    // is the one returned.
    if (!with_results) return now;
  }
  for (const Argument& out : action.output) {
    auto it = state_list.find(out.state);
    // An output whose related variable is missing from the table fails the whole query.
    if (it == state_list.end()) throw std::out_of_range("no state variable " + out.state);
    now.results.emplace_back(out.name, it->second.value);
  }
  return now;
}

void DLNAProtocol::keep_answer(const std::string& handler_name, const std::shared_ptr<const Service>& service,
                               std::uint64_t version, const std::string& text) {
  std::lock_guard lock(state_mutex_);
  // A value stored meanwhile has made the answer old already.
  if (version != state_version_) return;
  answers_.insert_or_assign(handler_name, Answer{service, version, text});
}

bool DLNAProtocol::may_control(const std::string& address) {
  const std::string mode_text = Setting::get_string(SettingProperty::Cast_Access, "everyone");
  auto mode = cast_mode(mode_text);
  if (!mode) {
    // A hand-edited value: nobody meant to let everyone in.
    logger()->error("Cast_Access \"{}\" is none of everyone, ask, listed; only the listed addresses may cast",
                    mode_text);
    // Unknown text falls back to the strictest mode.
    mode = CastMode::listed;
  }
  if (*mode == CastMode::everyone) return true;
  auto& bus = bus::global();
  const bool can_ask = bus.has_subscribers("app_ask_access");
  // exchange makes the warning appear once per protocol object, not once per request.
  if (*mode == CastMode::ask && !can_ask && !told_cannot_ask_.exchange(true)) {
    logger()->warn("Cast_Access is \"ask\" but nobody can be asked here; only the listed addresses may cast");
  }
  // The allowed list is read fresh on every call, so an "always" answer takes effect on the next
  // request.
  const auto verdict =
      cast_access_->decide(*mode, Setting::get_string_list(SettingProperty::Cast_Allowed), address, can_ask);
  if (verdict == CastAccess::Verdict::allow) return true;
  logger()->warn("control action from {} refused: not allowed to cast", address);
  if (verdict == CastAccess::Verdict::refuse_and_ask) {
    // Holds CastAccess only weakly. If it is gone when the user answers, an "always" answer still
    // updates the setting.
    std::function<void(std::string)> answer = [access = std::weak_ptr<CastAccess>(cast_access_),
                                               address](std::string text) {
      const auto reply = CastAccess::answer_of(text);
      logger()->info("cast access for {}: {}", address, text);
      if (reply == CastAccess::Answer::always) {
        // A canonical form is stored when there is one, otherwise the raw peer address.
        Setting::add_to_list(SettingProperty::Cast_Allowed, canonical_address(address).value_or(address));
      }
      if (auto alive = access.lock()) alive->answered(address, reply);
    };
    bus.publish("app_ask_access", bus::args(address, std::move(answer)));
  }
  // A request that triggers a question is refused at once; the answer matters only for later
  // requests.
  return false;
}

std::shared_ptr<renderer::Renderer> DLNAProtocol::require_renderer() const {
  auto found = renderer();
  if (!found) throw std::runtime_error("Unable to find an available renderer.");
  return found;
}

soap::Results DLNAProtocol::set_volume(const std::map<std::string, Argument>& args) {
  const std::string text = value_of(args, "DesiredVolume");
  int volume = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), volume);
  // Rejects "", text with trailing characters such as "30%", and numbers too large for int. The
  // invalid_argument is not a UPnPError, so the client gets a plain 500. The range is not checked
  // here.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    throw std::invalid_argument("DesiredVolume \"" + text + "\" is not a whole number");
  }
  auto renderer = require_renderer();
  on_player(501, [&] { renderer->set_media_volume(volume); });
  return {};
}

soap::Results DLNAProtocol::set_mute(const std::map<std::string, Argument>& args) {
  auto renderer = require_renderer();
  // Only exactly "0" unmutes. "1", other text and an absent argument all mute.
  on_player(501, [&] { renderer->set_media_mute(value_of(args, "DesiredMute") != "0"); });
  return {};
}

soap::Results DLNAProtocol::set_av_transport_uri(const std::map<std::string, Argument>& args) {
  const std::string uri = value_of(args, "CurrentURI");
  logger()->info("SetAVTransportURI: {}", uri);
  const StateValue previous_uri = get_state_url();
  // The URI is stored before the player is called; both failure paths put back the URI that was
  // there before.
  set_state("CurrentTrackURI", uri);
  auto renderer = require_renderer();
  const Track track = read_track(value_of(args, "CurrentURIMetaData"));
  try {
    renderer->set_media_url(uri);
    renderer->set_media_title(track.title);
    renderer->set_media_resume();
    add_subtitle(*renderer, track);
  } catch (const std::invalid_argument& e) {
    // A URL the player refuses: the transport keeps the media it had.
    logger()->error("SetAVTransportURI {} refused: {}", uri, e.what());
    set_state("CurrentTrackURI", previous_uri);
    throw soap::UPnPError(716);
  } catch (const renderer::PlayerUnavailable& e) {
    logger()->error("SetAVTransportURI {}: the player did not take it: {}", uri, e.what());
    set_state("CurrentTrackURI", previous_uri);
    throw soap::UPnPError(716);
  }
  // The player dropped the queued next with the media it had.
  drop_next();
  set_state("CurrentTrackMetaData", track.metadata);
  set_state("CurrentTrackTitle", track.title);
  set_state("CurrentTrackURI", uri);
  set_state("RelativeTimePosition", std::string("00:00:00"));
  set_state("AbsoluteTimePosition", std::string("00:00:00"));
  set_state("TransportState", std::string("PAUSED_PLAYBACK"));
  set_state("TransportStatus", std::string("OK"));
  return {};
}

soap::Results DLNAProtocol::set_next_av_transport_uri(const std::map<std::string, Argument>& args) {
  const std::string uri = value_of(args, "NextURI");
  // Clearing the next URI clears its metadata too, whatever metadata was sent.
  const std::string metadata = uri.empty() ? std::string() : value_of(args, "NextURIMetaData");
  logger()->info("SetNextAVTransportURI: {}", uri);
  auto renderer = require_renderer();
  const StateValue previous_uri = get_state("NextAVTransportURI");
  const StateValue previous_metadata = get_state("NextAVTransportURIMetaData");
  // Stored before the player has it, so that the end of the current media, reported as soon as
  // the player steps over, finds it.
  set_state("NextAVTransportURIMetaData", metadata);
  set_state("NextAVTransportURI", uri);
  // Reference captures are safe because restore is used only within this call.
  const auto restore = [&] {
    set_state("NextAVTransportURIMetaData", previous_metadata);
    set_state("NextAVTransportURI", previous_uri);
  };
  try {
    renderer->set_media_next(uri, uri.empty() ? std::string() : read_track(metadata).title);
  } catch (const std::invalid_argument& e) {
    logger()->error("SetNextAVTransportURI {} refused: {}", uri, e.what());
    restore();
    throw soap::UPnPError(716);
  } catch (const renderer::PlayerUnavailable& e) {
    logger()->error("SetNextAVTransportURI {}: the player did not take it: {}", uri, e.what());
    restore();
    // Unlike SetAVTransportURI, an unavailable player gives 501 here and a refused URL gives 716.
    throw soap::UPnPError(501);
  }
  return {};
}

soap::Results DLNAProtocol::play(const std::map<std::string, Argument>& args) {
  // An absent or empty Speed leaves the speed as it is.
  const std::string speed = value_of(args, "Speed");
  std::optional<double> factor;
  if (!speed.empty()) {
    const auto allowed = allowed_values("TransportPlaySpeed");
    // Speed must match an allowed text exactly, for example "1" when the list holds "1", before it
    // is parsed.
    if (std::find(allowed.begin(), allowed.end(), speed) == allowed.end()) throw soap::UPnPError(717);
    factor = avt::parse_speed(speed);
    if (!factor) throw soap::UPnPError(717);
  }
  // With no URI set there is nothing to play: answering success would report a PLAYING that
  // never happens.
  const std::string uri = to_text(get_state_url());
  if (uri.empty()) throw soap::UPnPError(701);
  auto renderer = require_renderer();
  // The player is asked to change speed only when the text differs from the stored one, so "1"
  // after "1" sends no speed command.
  const bool change_speed = factor && to_text(get_state_speed()) != speed;
  // After Stop or the end of the media the player holds nothing: Play starts the media again.
  const std::string state = to_text(get_state_transport_state());
  // Example: after Stop with a next URI queued, Play loads the current URI again, adds its
  // subtitle, queues the next again, then resumes.
  const bool reload = state == "STOPPED" || state == "NO_MEDIA_PRESENT";
  const std::string next = to_text(get_state("NextAVTransportURI"));
  on_player(704, [&] {
    if (reload) {
      renderer->set_media_url(uri);
      add_subtitle(*renderer, read_track(to_text(get_state("CurrentTrackMetaData"))));
    }
    // Loading the media again emptied the player's playlist.
    if (reload && !next.empty()) {
      renderer->set_media_next(next, read_track(to_text(get_state("NextAVTransportURIMetaData"))).title);
    }
    if (change_speed) renderer->set_media_speed(*factor);
    renderer->set_media_resume();
  });
  // Reached only when the player took every command; a failure inside on_player gives 704 and the
  // state stays as it was.
  set_state("TransportState", std::string("PLAYING"));
  set_state("TransportStatus", std::string("OK"));
  return {};
}

soap::Results DLNAProtocol::pause(const std::map<std::string, Argument>&) {
  auto renderer = require_renderer();
  on_player(501, [&] { renderer->set_media_pause(); });
  // TransportStatus is left as it was.
  set_state("TransportState", std::string("PAUSED_PLAYBACK"));
  return {};
}

soap::Results DLNAProtocol::seek(const std::map<std::string, Argument>& args) {
  const std::string unit = value_of(args, "Unit");
  // Only time units are accepted; any other unit, TRACK_NR included, gives 710.
  if (unit != "REL_TIME" && unit != "ABS_TIME") throw soap::UPnPError(710);
  const auto target = avt::time_target(value_of(args, "Target"));
  if (!target) throw soap::UPnPError(711);
  if (to_text(get_state_url()).empty()) throw soap::UPnPError(701);
  auto renderer = require_renderer();
  on_player(501, [&] { renderer->set_media_position(*target); });
  // Both positions take the requested target at once, before the player reports its own.
  set_state("RelativeTimePosition", *target);
  set_state("AbsoluteTimePosition", *target);
  return {};
}

soap::Results DLNAProtocol::stop_media(const std::map<std::string, Argument>&) {
  auto renderer = require_renderer();
  on_player(501, [&] { renderer->set_media_stop(); });
  // Stopping drops the queued next here as well, and Play after Stop reloads only the current
  // media.
  drop_next();
  set_state("TransportState", std::string("STOPPED"));
  return {};
}

soap::Results DLNAProtocol::set_play_mode(const std::map<std::string, Argument>& args) {
  const auto modes = allowed_values("CurrentPlayMode");
  if (std::find(modes.begin(), modes.end(), value_of(args, "NewPlayMode")) == modes.end()) {
    throw soap::UPnPError(712);
  }
  return {};
}

soap::Results DLNAProtocol::next(const std::map<std::string, Argument>&) {
  const std::string uri = to_text(get_state("NextAVTransportURI"));
  // Without a queued next there is nothing to skip to: 701.
  if (uri.empty()) throw soap::UPnPError(701);
  auto renderer = require_renderer();
  const Track track = read_track(to_text(get_state("NextAVTransportURIMetaData")));
  on_player(501, [&] {
    renderer->set_media_url(uri);
    renderer->set_media_title(track.title);
    renderer->set_media_resume();
    add_subtitle(*renderer, track);
  });
  // Runs after the player has the media; a failure inside on_player leaves the next URI queued.
  promote_next();
  set_state("TransportState", std::string("PAUSED_PLAYBACK"));
  set_state("TransportStatus", std::string("OK"));
  return {};
}

DLNAProtocol::Track DLNAProtocol::read_track(const std::string& metadata) {
  // Defaults: the title is the friendly name, the metadata is kept raw, and there is no subtitle.
  Track track{Setting::get_friendly_name(), metadata, std::nullopt};
  // Many control points send no metadata at all.
  if (metadata.find_first_not_of(" \t\r\n") == std::string::npos) return track;
  try {
    const soap::Metadata parsed = soap::read_metadata(metadata);
    if (parsed.title) track.title = *parsed.title;
    track.subtitle = parsed.subtitle;
    // The fields are assigned only after read_metadata returns, so a parse failure keeps all the
    // defaults.
    track.metadata = parsed.serialized;
  } catch (const std::exception& e) {
    logger()->error("cannot read the metadata ({}): {}", e.what(), metadata);
  }
  return track;
}

void DLNAProtocol::add_subtitle(renderer::Renderer& renderer, const Track& track) {
  if (!track.subtitle) return;
  logger()->info("subtitle: {}", *track.subtitle);
  try {
    renderer.set_media_sub_file({*track.subtitle, ""});
  } catch (const std::exception& e) {
    // A subtitle that cannot be added is logged and swallowed, so the media still plays.
    logger()->error("subtitle {} not added: {}", *track.subtitle, e.what());
  }
}

void DLNAProtocol::promote_next() {
  // Read before drop_next clears them; swapping these steps would promote empty values.
  const std::string uri = to_text(get_state("NextAVTransportURI"));
  const std::string metadata = to_text(get_state("NextAVTransportURIMetaData"));
  const Track track = read_track(metadata);
  logger()->info("next media now playing: {}", uri);
  set_state("AVTransportURI", uri);
  set_state("AVTransportURIMetaData", metadata);
  set_state("CurrentTrackMetaData", track.metadata);
  set_state("CurrentTrackTitle", track.title);
  set_state("CurrentTrackURI", uri);
  drop_next();
  set_state_position("00:00:00");
}

void DLNAProtocol::drop_next() {
  set_state("NextAVTransportURIMetaData", std::string());
  set_state("NextAVTransportURI", std::string());
}

// No previous media is kept, so Previous always fails with 701.
soap::Results DLNAProtocol::previous(const std::map<std::string, Argument>&) { throw soap::UPnPError(701); }

// ---- lifecycle ----

void DLNAProtocol::start() {
  // Only when subscriptions_.start() returns true is the transport set to STOPPED, which queues
  // that state for the first cycle.
  if (subscriptions_.start()) set_state_stop();
}

void DLNAProtocol::stop() { subscriptions_.stop(); }

// ---- eventing ----

DLNAProtocol::Subscription DLNAProtocol::add_subscribe(const std::string& service, const std::string& url,
                                                       long long timeout) {
  return subscriptions_.add(service, url, timeout);
}

int DLNAProtocol::renew_subscribe(const std::string& sid, long long timeout) {
  return subscriptions_.renew(sid, timeout);
}

int DLNAProtocol::remove_subscribe(const std::string& sid) { return subscriptions_.remove(sid); }

void DLNAProtocol::release_subscriber(const std::shared_ptr<ObserveClient>& client) {
  subscriptions_.release(client);
}

void DLNAProtocol::send_init_event(const std::string& service, ObserveClient& client) {
  subscriptions_.send_init_event(service, client);
}

void DLNAProtocol::send_states_to_clients(const Changes& changes) { subscriptions_.send_states_to_clients(changes); }

Changes DLNAProtocol::take_changes() {
  Changes queued;
  {
    std::lock_guard lock(state_mutex_);
    // The swap empties the queue under the lock, so the next set_state finds it empty and wakes
    // the event thread again.
    queued.swap(state_queue);
  }
  // coalesce runs outside the lock, so writers are not held up by it.
  Changes changes = coalesce(std::move(queued));
  // Observers in the program (the desktop's media controls) hear of the same changes as the
  // subscribers, on the event thread, with no lock held.
  if (!changes.empty()) bus::global().publish("protocol_state_changed", bus::args(changes));
  return changes;
}

std::string DLNAProtocol::service_of(const std::string& variable) {
  std::lock_guard lock(state_mutex_);
  auto it = state_list.find(variable);
  // An unknown variable gives an empty service name rather than an error.
  return it == state_list.end() ? std::string() : it->second.service;
}

}  // namespace protocol
