/*
 * Serves the media player object on the session bus from a thread of its own. The constructor
 * takes a bus name, registers the root and Player interfaces, and subscribes to the service bus's
 * state channel, whose notices ring a doorbell. run then loops: it handles bus requests, refreshes
 * the cached PlayerView when the doorbell has rung, and polls the connection and the doorbell.
 * Property getters read that cached view. Methods become protocol actions through command, which
 * refreshes at once so replies and announced changes already reflect the action.
 */
#include "mpris/session.h"

#include "bus/service_bus.h"
#include "log/log.h"
#include "log/thread_name.h"
#include "utils/wake_fd.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace mpris {
namespace {

constexpr const char* ROOT = "org.mpris.MediaPlayer2";
constexpr const char* PLAYER = "org.mpris.MediaPlayer2.Player";
constexpr const char* NO_TRACK = "/org/mpris/MediaPlayer2/TrackList/NoTrack";
// The thread looks at its stop flag at least this often, whatever the bus asks.
constexpr std::chrono::milliseconds LONGEST_WAIT{1000};

auto logger() { return logging::get("MPRIS"); }

using Strings = std::vector<std::string>;

// Runs a method; a failure is logged once and goes back to the caller as a D-Bus error.
template <class Operation>
void answering(const char* method, Operation operation) {
  try {
    operation();
  } catch (const sdbus::Error&) {
    // Errors already in D-Bus form, such as NotSupported, pass through untouched and unlogged.
    throw;
  } catch (const std::exception& e) {
    logger()->error("{} failed: {}", method, e.what());
    // Any other exception is logged and sent back as the generic Failed error with the same
    // message.
    throw sdbus::Error("org.freedesktop.DBus.Error.Failed", e.what());
  }
}

}  // namespace

struct Session::Doorbell {
  // Starts rung, so the thread's first pass fills the view before it waits for anything.
  std::atomic<bool> rung{true};
  utils::WakeFd fd;

  void ring() {
    // The flag is set before the wake, so a wake the thread clears too early still leaves the flag
    // for its next pass.
    rung = true;
    fd.wake();
  }
};

Session::Session(const std::string& address)
    : connection_(sdbus::createSessionBusConnectionWithAddress(address)), doorbell_(std::make_shared<Doorbell>()) {
  try {
    // When the plain name is taken, the fallback below appends ".instance" and the process id.
    connection_->requestName(BUS_NAME);
    name_ = BUS_NAME;
  } catch (const sdbus::Error&) {
    // Another program (a second Tolvex) holds the plain name.
    name_ = std::string(BUS_NAME) + ".instance" + std::to_string(::getpid());
    // If this second request fails too, the exception leaves the constructor.
    connection_->requestName(name_);
  }
  object_ = sdbus::createObject(*connection_, OBJECT_PATH);
  register_interfaces();
  // The callback holds only the shared doorbell, not the Session, and only rings it; the refresh
  // itself happens on the session thread.
  bus::global().subscribe(STATE_CHANNEL, this, "refresh",
                          [doorbell = doorbell_](const bus::Args&, const bus::Kwargs&) -> std::any {
                            doorbell->ring();
                            return {};
                          });
  // Started last, once the object and its handlers are complete.
  thread_ = std::thread([this] { run(); });
}

Session::~Session() {
  // Unsubscribing first stops further rings. Clearing running_ and waking the doorbell then ends
  // the poll, so the join returns within one pass.
  bus::global().unsubscribe(STATE_CHANNEL, this, "refresh");
  running_ = false;
  doorbell_->fd.wake();
  thread_.join();
  // The object goes only after the thread serving it has stopped, and before the name is released.
  object_.reset();
  try {
    // A failure to release the name is only logged, so the destructor does not throw.
    connection_->releaseName(name_);
  } catch (const sdbus::Error& e) {
    logger()->info("leaving the session bus: {}", e.what());
  }
}

void Session::register_interfaces() {
  object_->registerMethod("Raise").onInterface(ROOT).implementedAs([] {});
  object_->registerMethod("Quit").onInterface(ROOT).implementedAs([] {});
  object_->registerProperty("CanQuit").onInterface(ROOT).withGetter([] { return false; });
  object_->registerProperty("CanRaise").onInterface(ROOT).withGetter([] { return false; });
  object_->registerProperty("HasTrackList").onInterface(ROOT).withGetter([] { return false; });
  object_->registerProperty("Identity").onInterface(ROOT).withGetter([] { return std::string("Tolvex"); });
  object_->registerProperty("DesktopEntry").onInterface(ROOT).withGetter([] { return std::string("tolvex"); });
  object_->registerProperty("SupportedUriSchemes").onInterface(ROOT).withGetter([] { return Strings{}; });
  object_->registerProperty("SupportedMimeTypes").onInterface(ROOT).withGetter([] { return Strings{}; });

  // Media arrives from control points; the desktop only drives what they sent, so there is
  // no next or previous and nothing to open.
  object_->registerMethod("Next").onInterface(PLAYER).implementedAs([] {});
  object_->registerMethod("Previous").onInterface(PLAYER).implementedAs([] {});
  object_->registerMethod("OpenUri").onInterface(PLAYER).withInputParamNames("Uri").implementedAs([](const std::string&) {
    throw sdbus::Error("org.freedesktop.DBus.Error.NotSupported", "media comes from control points");
  });
  object_->registerMethod("Play").onInterface(PLAYER).implementedAs([this] {
    // Each Player method goes through answering, so a failure reaches the desktop as a D-Bus
    // error.
    answering("Play", [&] { command("AVTransport", "Play", {{"InstanceID", "0"}, {"Speed", "1"}}); });
  });
  object_->registerMethod("Pause").onInterface(PLAYER).implementedAs([this] {
    answering("Pause", [&] { command("AVTransport", "Pause", {{"InstanceID", "0"}}); });
  });
  object_->registerMethod("PlayPause").onInterface(PLAYER).implementedAs([this] {
    answering("PlayPause", [&] { play_pause(); });
  });
  object_->registerMethod("Stop").onInterface(PLAYER).implementedAs([this] {
    answering("Stop", [&] { command("AVTransport", "Stop", {{"InstanceID", "0"}}); });
  });
  object_->registerMethod("Seek").onInterface(PLAYER).withInputParamNames("Offset").implementedAs(
      [this](std::int64_t offset) { answering("Seek", [&] { seek(offset); }); });
  object_->registerMethod("SetPosition")
      .onInterface(PLAYER)
      .withInputParamNames("TrackId", "Position")
      .implementedAs([this](const sdbus::ObjectPath& track, std::int64_t position) {
        answering("SetPosition", [&] { set_position(track, position); });
      });
  object_->registerSignal("Seeked").onInterface(PLAYER).withParameters<std::int64_t>("Position");

  // These getters read view_, which only refresh changes, so they show the state as of the last
  // refresh.
  object_->registerProperty("PlaybackStatus").onInterface(PLAYER).withGetter([this] { return view_.playback_status; });
  object_->registerProperty("Rate").onInterface(PLAYER).withGetter([] { return 1.0; });
  object_->registerProperty("MinimumRate").onInterface(PLAYER).withGetter([] { return 1.0; });
  object_->registerProperty("MaximumRate").onInterface(PLAYER).withGetter([] { return 1.0; });
  object_->registerProperty("Metadata").onInterface(PLAYER).withGetter([this] { return metadata(); });
  object_->registerProperty("Volume")
      .onInterface(PLAYER)
      .withGetter([this] { return view_.volume; })
      .withSetter([this](const double& volume) { answering("Volume", [&] { set_volume(volume); }); });
  // Position is asked for, never announced: the desktop counts on from it.
  object_->registerProperty("Position")
      .onInterface(PLAYER)
      .withGetter([] { return read_position().value_or(0); })
      .withUpdateBehavior(sdbus::Flags::EMITS_NO_SIGNAL);
  object_->registerProperty("CanGoNext").onInterface(PLAYER).withGetter([] { return false; });
  object_->registerProperty("CanGoPrevious").onInterface(PLAYER).withGetter([] { return false; });
  object_->registerProperty("CanPlay").onInterface(PLAYER).withGetter([this] { return view_.can_play; });
  object_->registerProperty("CanPause").onInterface(PLAYER).withGetter([this] { return view_.can_pause; });
  object_->registerProperty("CanSeek").onInterface(PLAYER).withGetter([this] { return view_.can_seek; });
  object_->registerProperty("CanControl")
      .onInterface(PLAYER)
      .withGetter([] { return true; })
      .withUpdateBehavior(sdbus::Flags::CONST_PROPERTY_VALUE);
  // Nothing registered above is served until this call.
  object_->finishRegistration();
}

void Session::run() {
  logging::set_thread_name("MPRIS_THREAD");
  while (running_) {
    try {
      // Drains every queued request first; method calls and property reads therefore run on this
      // thread.
      while (connection_->processPendingRequest()) {
      }
      // exchange clears the flag as it reads it, so a ring arriving after this line is seen on the
      // next pass.
      if (doorbell_->rung.exchange(false)) refresh();
      const auto wanted = connection_->getEventLoopPollData();
      auto wait = LONGEST_WAIT;
      if (const auto relative = wanted.getRelativeTimeout()) {
        // Rounded up, so a 1.2 ms timeout waits 2 ms rather than waking before the connection's
        // deadline. The LONGEST_WAIT cap means the stop flag is seen within a second.
        wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*relative));
      }
      pollfd fds[2] = {{wanted.fd, wanted.events, 0}, {doorbell_->fd.fd(), POLLIN, 0}};
      // An interrupted poll just starts another pass. Any other poll error ends the thread through
      // the catch.
      if (::poll(fds, 2, static_cast<int>(wait.count())) < 0 && errno != EINTR) {
        throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
      }
      // Cleared after every poll, woken or not; a ring lost this way is still caught by the flag.
      doorbell_->fd.clear();
    } catch (const std::exception& e) {
      // A broken connection stays broken: the controls go, the service stays.
      logger()->error("Desktop media controls stopped: {}", e.what());
      return;
    }
  }
}

void Session::refresh() {
  PlayerView now = view_of(read_report());
  // Differences are taken before the old view is replaced. A new URL also advances the track
  // number, so the track id changes even when nothing else does.
  const auto changed = changed_properties(view_, now);
  if (now.url != view_.url) ++track_number_;
  view_ = std::move(now);
  // Only the properties that changed are announced, and no signal is sent when none did.
  if (!changed.empty()) object_->emitPropertiesChangedSignal(PLAYER, changed);
}

std::string Session::track_id() const {
  // With a track, the id is /org/tolvex/track/N, where N counts the URL changes seen. An id held
  // by the desktop therefore goes stale once the track changes.
  return view_.url.empty() ? NO_TRACK : "/org/tolvex/track/" + std::to_string(track_number_);
}

std::map<std::string, sdbus::Variant> Session::metadata() const {
  std::map<std::string, sdbus::Variant> out;
  // The track id is always present. The other entries appear only with a track, and each only when
  // it has a value.
  out["mpris:trackid"] = sdbus::Variant(sdbus::ObjectPath(track_id()));
  if (view_.url.empty()) return out;
  out["xesam:url"] = sdbus::Variant(view_.url);
  if (!view_.title.empty()) out["xesam:title"] = sdbus::Variant(view_.title);
  if (!view_.track.artists.empty()) out["xesam:artist"] = sdbus::Variant(view_.track.artists);
  if (!view_.track.art_url.empty()) out["mpris:artUrl"] = sdbus::Variant(view_.track.art_url);
  if (view_.length_us > 0) out["mpris:length"] = sdbus::Variant(view_.length_us);
  return out;
}

void Session::command(const std::string& service, const std::string& action, const ActionArgs& args) {
  run_action(service, action, args);
  // Refreshing here makes the reply and the change signals follow the action without waiting for
  // the state channel. If run_action throws, nothing is refreshed.
  refresh();
}

void Session::play_pause() {
  if (view_.playback_status == "Playing") {
    command("AVTransport", "Pause", {{"InstanceID", "0"}});
  } else {
    command("AVTransport", "Play", {{"InstanceID", "0"}, {"Speed", "1"}});
  }
}

void Session::seek(std::int64_t offset) {
  const auto position = read_position();
  // Without a readable position there is nothing to seek from, so the call does nothing; a refused
  // target does the same.
  if (!position) return;
  if (const auto target = seek_target(*position, offset, view_.length_us)) seek_to(*target);
}

void Session::set_position(const sdbus::ObjectPath& track, std::int64_t position) {
  // A request meant for a track that has since been replaced.
  if (track != track_id() || view_.url.empty()) return;
  if (const auto target = position_target(position, view_.length_us)) seek_to(*target);
}

void Session::seek_to(std::int64_t target) {
  const std::string clock = micros_clock(target);
  // The target is sent as whole seconds of REL_TIME, so fractions of a second are lost.
  command("AVTransport", "Seek", {{"InstanceID", "0"}, {"Unit", "REL_TIME"}, {"Target", clock}});
  // Seeked reports the position as sent: a target of 65,400,000 µs goes as "0:01:05" and is
  // announced as 65,000,000.
  object_->emitSignal("Seeked").onInterface(PLAYER).withArguments(clock_micros(clock).value_or(target));
}

void Session::set_volume(double volume) {
  // The desktop's 0 to 1 becomes a whole percent, so 0.5 is sent as DesiredVolume "50".
  command("RenderingControl", "SetVolume",
          {{"InstanceID", "0"}, {"Channel", "Master"}, {"DesiredVolume", std::to_string(volume_percent(volume))}});
}

}  // namespace mpris
