#pragma once
// The built-in protocol: a UPnP AV MediaRenderer (AVTransport, RenderingControl,
// ConnectionManager) driven by SOAP control requests, answering from its state table and
// reporting evented changes to GENA subscribers once a second.

#include "protocol/cast_access.h"
#include "protocol/protocol.h"
#include "tolvex_protocol/dlna/decode_cache.h"
#include "tolvex_protocol/dlna/description.h"
#include "tolvex_protocol/dlna/soap.h"
#include "tolvex_protocol/dlna/subscriptions.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace protocol {

class DLNAProtocol : public Protocol {
 public:
  // Receives the request's declared inputs by name; returns the answer's results.
  using ActionHandler = std::function<soap::Results(const std::map<std::string, Argument>&)>;

  // Loads the descriptions and stores the initial state; fails when they cannot be loaded.
  DLNAProtocol();
  explicit DLNAProtocol(const std::filesystem::path& description);
  ~DLNAProtocol() override;

  // One SOAP control request in, its answer out; throws for every failure, a soap::UPnPError
  // for a refusal that control points are told as such.
  std::string call(std::string_view rawbody);

  // A decoded control request, to be carried out by `run` (which answers or throws as call()
  // does). `drives_player` when it is an action that commands the renderer, which may wait
  // for a player that is starting; queries never do.
  struct PreparedCall {
    bool drives_player = false;
    std::function<std::string()> run;
  };
  // Throws for a body that cannot be decoded or an undeclared action.
  PreparedCall prepare(std::string_view rawbody);

  // Whether the host at `address` (the peer of the connection) may run control actions, by the
  // Cast_Access and Cast_Allowed settings. Under "ask" the first refusal of an unknown host asks
  // the user on app_ask_access; the answer counts until the program ends ("always" also saves
  // the address).
  bool may_control(const std::string& address);

  void start() override;
  void stop() override;

  void set_state(const std::string& state_name, const StateValue& state_value) override;
  StateValue get_state(const std::string& state_name) override;

  void set_state_position(const std::string& data) override;
  void set_state_duration(const std::string& data) override;
  void set_state_pause() override;
  void set_state_play() override;
  void set_state_stop() override;
  void set_state_eof() override;
  void set_state_transport(const std::string& data) override;
  void set_state_transport_error() override;
  void set_state_mute(bool data) override;
  void set_state_volume(long long data) override;
  void set_state_speed(const StateValue& data) override;
  void set_state_display_subtitle(bool data) override;
  void set_state_url(const std::string& data) override;

  StateValue get_state_title() override;
  StateValue get_state_url() override;
  StateValue get_state_position() override;
  StateValue get_state_duration() override;
  StateValue get_state_volume() override;
  StateValue get_state_mute() override;
  StateValue get_state_transport_state() override;
  StateValue get_state_transport_status() override;
  StateValue get_state_speed() override;
  StateValue get_state_display_subtitle() override;

  // GENA eventing, carried out by the protocol's Subscriptions.
  using Subscription = Subscriptions::Subscription;
  // Throws SubscriptionLimit when the cap is reached.
  Subscription add_subscribe(const std::string& service, const std::string& url, long long timeout = 1800);
  // 200 when `sid` names a live subscription, pending or active; 412 otherwise, also once it
  // has been removed.
  int renew_subscribe(const std::string& sid, long long timeout = 1800);
  int remove_subscribe(const std::string& sid);
  // Lets a new subscription's deliveries go out, its first event first; called once the
  // SUBSCRIBE answer has been written, since control points drop events of unknown SIDs.
  void release_subscriber(const std::shared_ptr<ObserveClient>& client);
  void send_init_event(const std::string& service, ObserveClient& client);
  void send_states_to_clients(const Changes& changes);

 protected:
  std::shared_ptr<Handler> make_handler() override;
  // Adds or replaces the handler of "<service>_<action>".
  void add_action_handler(const std::string& name, ActionHandler handler);

  void init_services(const std::filesystem::path& description);
  void init_state();

 private:
  Changes take_changes();
  std::string service_of(const std::string& variable);
  std::shared_ptr<renderer::Renderer> require_renderer() const;

  soap::Results set_volume(const std::map<std::string, Argument>& args);
  soap::Results set_mute(const std::map<std::string, Argument>& args);
  soap::Results set_av_transport_uri(const std::map<std::string, Argument>& args);
  soap::Results set_next_av_transport_uri(const std::map<std::string, Argument>& args);
  soap::Results play(const std::map<std::string, Argument>& args);
  soap::Results pause(const std::map<std::string, Argument>& args);
  soap::Results seek(const std::map<std::string, Argument>& args);
  soap::Results stop_media(const std::map<std::string, Argument>& args);
  soap::Results set_play_mode(const std::map<std::string, Argument>& args);
  soap::Results next(const std::map<std::string, Argument>& args);
  soap::Results previous(const std::map<std::string, Argument>& args);

  // The title for the player and the text for CurrentTrackMetaData of a DIDL-Lite text: its
  // dc:title and itself re-serialised, or the friendly name and the text as it came.
  struct Track {
    std::string title;
    std::string metadata;
    std::optional<std::string> subtitle;
  };
  static Track read_track(const std::string& metadata);
  // Has the renderer add the track's subtitle, if it names one; a subtitle it cannot take is
  // only logged, since the media plays without it.
  static void add_subtitle(renderer::Renderer& renderer, const Track& track);
  // The queued next media becomes the current one: its URI and metadata move over, and the
  // next is empty again.
  void promote_next();
  void drop_next();

  // A speed as TransportPlaySpeed holds it: one of its allowed values; nothing for no speed.
  static std::optional<std::string> upnp_speed(const StateVariable& variable, const StateValue& value);
  std::vector<std::string> allowed_values(const std::string& state_name);
  // Sets CurrentTransportActions from TransportState and CurrentTrackURI, queued for the
  // LastChange event when it changes; state_mutex_ is held.
  void refresh_transport_actions();

  // The answer of an action without handler, built from the state table at `version`; it
  // holds while nothing has been stored since and the service is the one it was built for.
  struct Answer {
    std::weak_ptr<const Service> service;
    std::uint64_t version = 0;
    std::string text;
  };
  // The action's answer when one built since the last stored value is kept; otherwise (and
  // when `with_results`) its results from the state table, read at `version`.
  struct Snapshot {
    std::optional<std::string> answer;
    soap::Results results;
    std::uint64_t version = 0;
  };
  Snapshot snapshot(const std::string& handler_name, const std::shared_ptr<const Service>& service,
                    const Action& action, bool with_results);
  void keep_answer(const std::string& handler_name, const std::shared_ptr<const Service>& service,
                   std::uint64_t version, const std::string& text);

  std::mutex state_mutex_;
  StateList state_list;
  Changes state_queue;
  std::uint64_t state_version_ = 0;       // counts the values stored; state_mutex_
  std::map<std::string, Answer> answers_;  // by handler name; state_mutex_
  soap::DecodeCache decoded_;

  std::map<std::string, ActionHandler> handlers_;
  // Shared with the answers to open questions, which may come after the protocol has gone.
  const std::shared_ptr<CastAccess> cast_access_ = std::make_shared<CastAccess>();
  std::atomic<bool> told_cannot_ask_{false};
  // Last, so that its threads end before the state they read goes.
  Subscriptions subscriptions_;
};

}  // namespace protocol
