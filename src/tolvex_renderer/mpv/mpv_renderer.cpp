/*
 * Drives an mpv process as a renderer through two threads and the callers' own threads.
 * player_loop launches the player and waits for it, relaunching it, with up to three tries while
 * no IPC connection has been made yet. start_ipc connects to the endpoint and sends the observers;
 * read_loop then feeds framed lines through map_message into apply, which turns each Effect into
 * renderer state and bus events. Media commands from callers go through send_media, which writes
 * them with request ids and waits on connection_changed. It returns once take_reply has seen every
 * reply, writes again on a new connection, and gives up when player_wait runs out. lifecycle_mutex
 * orders start and stop, command_lock guards the socket and the request bookkeeping, and
 * sub_mutex, next_mutex and title_mutex guard the load, queued-media and title state.
 */
#include "tolvex_renderer/mpv/mpv_renderer.h"

#include "bus/service_bus.h"
#include "log/log.h"
#include "log/thread_name.h"
#include "protocol/protocol.h"
#include "tolvex_renderer/mpv/command_line.h"
#include "tolvex_renderer/mpv/ipc_socket.h"
#include "tolvex_renderer/mpv/mpv_setting.h"
#include "tolvex_renderer/mpv/player_process.h"
#include "utils/bounded_json.h"
#include "utils/setting.h"
#include "utils/url.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <regex>
#include <utility>
#include <vector>

namespace mpv {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

std::shared_ptr<spdlog::logger> logger() { return logging::get("MPVRenderer"); }

constexpr size_t kReadSize = 1024 * 1024;

// Each draw pairs the pid with a random number from 0 to 9999. Off Windows any existing entry
// counts as taken, a dangling symlink included, because symlink_status does not follow links. A
// lookup error leaves a type other than not_found, so it counts as taken too. After 100 taken
// draws choose_ipc_endpoint throws out of the constructor.
std::string draw_endpoint() {
  std::random_device seed;
  std::uniform_int_distribution<int> number(0, 9999);
  const auto platform = utils::current_platform();
  const auto env = current_environment();
  const auto draw = [&] { return ipc_endpoint_name(::getpid(), number(seed), platform, env); };
  const auto taken = [platform](const std::string& name) {
    if (platform == Platform::Win32) return false;
    std::error_code ec;
    return std::filesystem::symlink_status(name, ec).type() != std::filesystem::file_type::not_found;
  };
  return choose_ipc_endpoint(draw, taken);
}

std::string show_flag(bool value) { return value ? "True" : "False"; }

json sub_add(const renderer::SubtitleFile& file) { return json::array({"sub-add", file.url, "select", file.title}); }

// show-text takes its duration in milliseconds, so the volume text shows for one second.
std::vector<json> volume_commands(int volume) {
  return {json::array({"set_property", "volume", volume}),
          json::array({"show-text", "Volume: " + std::to_string(volume), 1000})};
}

}  // namespace

// Accepts an optional sign, up to three colon-separated groups of digits and a fraction, such as
// "-1:02:03.5" or "90", or a percentage such as "50%". regex_match needs the whole text to match,
// so an empty text fails. No comma can pass, and the loadfile option string is comma-separated.
bool is_player_time(const std::string& text) {
  static const std::regex time(R"([+-]?\d+(:\d+){0,2}(\.\d+)?|\d+(\.\d+)?%)");
  return std::regex_match(text, time);
}

// The endpoint is drawn once, here, so every launch and every reconnect of this renderer uses the
// same name.
MPVRenderer::MPVRenderer(renderer::Translate lang, std::string path, std::chrono::milliseconds player_wait)
    : Renderer(lang),
      mpv_sock(draw_endpoint()),
      path(std::move(path)),
      player_wait(player_wait),
      title(Setting::get_friendly_name()) {
  renderer_setting = std::make_shared<MPVRendererSetting>(lang);
}

// Pending resume handlers are unsubscribed first, so none runs on an object being destroyed. The
// threads are looked at only after the workers are joined, since a reload on a worker may have
// started them.
MPVRenderer::~MPVRenderer() {
  {
    std::lock_guard lock(resume_mutex);
    for (const auto& key : pending_resumes) bus::global().unsubscribe("mpvipc_start", this, key);
    pending_resumes.clear();
  }
  workers.join_all();
  bool started = false;
  {
    std::lock_guard lock(lifecycle_mutex);
    started = mpv_thread.joinable() || ipc_thread.joinable();
  }
  if (started) stop();
  workers.join_all();
}

void MPVRenderer::start() {
  std::lock_guard lock(lifecycle_mutex);
  start_locked();
}

void MPVRenderer::stop() {
  std::lock_guard lock(lifecycle_mutex);
  stop_locked();
}

void MPVRenderer::start_locked() {
  // Both threads stay joinable after they end, until stop_locked joins them, so a start without a
  // stop in between is refused.
  if (mpv_thread.joinable() || ipc_thread.joinable()) {
    logger()->error("mpv is already running");
    return;
  }
  Renderer::start();
  // A new player starts with an empty playlist and nothing loading.
  drop_next();
  {
    std::lock_guard lock(sub_mutex);
    load_unanswered = false;
    wanted_entry = 0;
    media_loading = false;
    pending_sub.reset();
  }
  logger()->info("starting mpv and mpv ipc");
  // Set before either thread starts, so that the IPC thread's keep_going sees the player thread as
  // alive from the start.
  mpv_thread_alive = true;
  mpv_thread = std::thread(&MPVRenderer::player_loop, this);
  ipc_thread = std::thread(&MPVRenderer::start_ipc, this);
}

void MPVRenderer::stop_locked() {
  Renderer::stop();
  {
    // Media commands waiting for the player give up now.
    std::lock_guard lock(command_lock);
    // Notified under command_lock, so that a send_media between checking its flags and starting
    // its wait cannot miss this wake-up.
    connection_changed.notify_all();
  }
  logger()->info("stoping mpv and mpv ipc");
  // send_command only logs when there is no connection, so a stop without a player goes on to the
  // process.
  send_command(json::array({"quit"}));
  {
    std::lock_guard lock(proc_mutex);
    if (proc) {
      proc->terminate();
      try {
        proc->try_reap();
      } catch (const std::exception& e) {
        logger()->error("{}", e.what());
      }
    }
  }
  // The player thread is joined first, and then the IPC thread is woken, because the IPC thread's
  // loop also ends on mpv_thread_alive.
  if (mpv_thread.joinable()) mpv_thread.join();
  ipc_running = false;
  ipc_wake.wake();
  if (ipc_thread.joinable()) ipc_thread.join();
  // Takes any wake-up left over, so that the next IPC thread's first 500 ms wait is not cut short.
  ipc_wake.clear();
  // The IPC thread sets the flag itself when it begins; a stop that came first must not leave
  // it set, or the next start's IPC thread would take it for one still running.
  ipc_running = false;
}

void MPVRenderer::player_loop() {
  logging::set_thread_name("MPV_THREAD");
  // Only runs that end before any IPC connection was made use up an attempt. Example: three such
  // runs with a 1 s pause after each bring attempts to 0, which ends the loop and the application.
  int attempts = 3;
  while (running && attempts > 0) {
    set_state_speed(std::string("1"));
    // Rebuilt on every attempt, so changed settings and scripts take effect when the player
    // restarts.
    const auto argv = build_command_line(path, mpv_sock, read_player_settings(), utils::current_platform(),
                                         list_scripts(Setting::get_base_path("scripts")));
    logger()->info("mpv starting");
    bus::global().publish("mpv_start");
    const auto env = Setting::get_system_env();
    std::shared_ptr<PlayerProcess> launched;
    {
      // stop() clears running before it looks at proc, so it either finds this launch or
      // keeps it from happening.
      std::lock_guard lock(proc_mutex);
      if (!running) break;
      try {
        // When the launch throws, launched stays empty: the loop skips the wait and counts the
        // attempt.
        proc = PlayerProcess::launch(argv, env);
        launched = proc;
      } catch (const std::exception& e) {
        logger()->error("mpv launch failed: {}", e.what());
      }
    }
    if (launched) {
      try {
        launched->wait();
      } catch (const std::exception& e) {
        logger()->error("mpv wait failed: {}", e.what());
      }
    }
    logger()->info("mpv stopped");
    if (running && !ipc_once_connected) {
      std::this_thread::sleep_for(1s);
      --attempts;
      logger()->error("mpv restarting");
    }
  }
  if (attempts <= 0) {
    bus::global().publish("app_notify", bus::args("Tolvex", "MPV Can't start"));
    logger()->error("mpv cannot start");
    // The service's stop joins this thread, so the bus's own thread carries it out.
    bus::global().request_exit();
  }
  // Cleared and followed by a wake, so that the IPC thread's keep_going fails and its wait or read
  // ends.
  mpv_thread_alive = false;
  ipc_wake.wake();
}

void MPVRenderer::start_ipc() {
  logging::set_thread_name("MPV_IPC_THREAD");
  // Recorded before anything else, so that send_media can tell when it runs on this thread.
  ipc_thread_id = std::this_thread::get_id();
  if (ipc_running.exchange(true)) {
    logger()->error("mpv ipc is already runing");
    return;
  }
  const auto keep_going = [this] { return ipc_running && running && mpv_thread_alive; };
  auto& bus = bus::global();
  while (keep_going()) {
    // The player needs a moment to open its endpoint; a stop ends the wait at once.
    pollfd wake{ipc_wake.fd(), POLLIN, 0};
    ::poll(&wake, 1, 500);
    ipc_wake.clear();
    if (!keep_going()) break;
    logger()->error("mpv ipc socket start connect");
    IpcSocket* socket = nullptr;
    try {
      auto connected = std::make_unique<IpcSocket>(mpv_sock);
      socket = connected.get();
      {
        std::lock_guard lock(command_lock);
        // Stored before mpvipc_start is published and before set_observe runs, so that
        // send_command, used by both, finds a connection.
        ipc_sock = std::move(connected);
      }
      bus.publish("mpvipc_start");
      bus.publish("renderer_start");
      ipc_once_connected = true;
      // Sent before ipc_ready is set: send_media waits for ipc_ready, so the observers and the
      // default volume reach the player ahead of any queued media command.
      set_observe();
      {
        // Media commands that waited for the player go out now, after the observers.
        std::lock_guard lock(command_lock);
        ipc_ready = true;
        // Incremented for each ready connection, so the first is 1. send_media compares it with
        // the number of the connection it wrote on.
        ++connection_id;
      }
      connection_changed.notify_all();
    } catch (const std::exception& e) {
      logger()->error("mpv ipc socket reconnecting: {}", e.what());
      close_ipc();
      continue;
    }
    // The raw pointer stays valid while read_loop runs, because only close_ipc takes ipc_sock
    // away, and close_ipc is called on this thread alone.
    read_loop(*socket);
    close_ipc();
    // flags are touched on this thread only, so they need no lock here.
    for (const auto& effect : connection_lost(flags)) apply(effect);
    {
      // The next player numbers its entries from 1 again.
      std::lock_guard lock(sub_mutex);
      wanted_entry = 0;
    }
    logger()->error("mpv ipc stopped");
  }
}

void MPVRenderer::close_ipc() {
  std::unique_ptr<IpcSocket> closing;
  {
    std::lock_guard lock(command_lock);
    // Moved out under the lock and destroyed when closing leaves scope. Waiters woken by the
    // notify see ipc_ready false.
    closing = std::move(ipc_sock);
    ipc_ready = false;
  }
  connection_changed.notify_all();
}

void MPVRenderer::read_loop(IpcSocket& socket) {
  // Left uninitialised: the player's lines are short, and only the pages a read fills take
  // memory.
  const auto buffer = std::make_unique_for_overwrite<char[]>(kReadSize);
  // Local to the connection, so a new connection starts with nothing held from the old one.
  LineFramer framer;
  while (ipc_running) {
    long n = 0;
    try {
      n = socket.read_some(buffer.get(), kReadSize, ipc_wake.fd());
    } catch (const std::exception& e) {
      logger()->debug("mpv ipc read: {}", e.what());
      return;
    }
    if (n < 0) {
      // Woken: the loop looks at its flag again, after taking the wake-up.
      ipc_wake.clear();
      continue;
    }
    if (n == 0) return;
    auto fed = framer.feed(std::string_view(buffer.get(), static_cast<size_t>(n)));
    // The limit logged is the default, because the framer above is built with default limits.
    if (fed.dropped_line) logger()->error("mpv ipc line longer than {} bytes dropped", LineFramer::kDefaultMaxLine);
    if (fed.batch) handle_batch(*fed.batch);
  }
}

// A line that throws (bad JSON, nesting too deep, a value of the wrong kind) ends the batch. The
// lines before it have already been applied, and the lines after it are lost. When the UTF-8 check
// fails, lines and current are both empty.
void MPVRenderer::handle_batch(const std::string& batch) {
  std::vector<std::string> lines;
  std::string current;
  try {
    lines = split_batch(batch);
    for (const auto& line : lines) {
      current = line;
      update_state(line);
    }
  } catch (const std::exception& e) {
    logger()->error("decode error: {}", e.what());
    logger()->error("decode error data: {}", current);
    logger()->error("decode error data list: {}", json(lines).dump(-1, ' ', false, json::error_handler_t::replace));
  }
}

void MPVRenderer::update_state(const std::string& line) {
  const auto message = utils::parse_bounded_json(line);
  // The reply is taken in before the message is mapped. A replacing load's answer therefore sets
  // flags.replaced_at before any later message from the same batch is read.
  if (const auto id = reply_id(message)) take_reply(*id, message);
  for (const auto& effect : map_message(message, flags)) apply(effect);
}

void MPVRenderer::apply(const Effect& effect) {
  using Call = Effect::Call;
  const json& v = effect.value;
  auto& bus = bus::global();
  switch (effect.call) {
    // Each get<> throws when the value has a different type, and handle_batch catches that.
    case Call::set_state_position: set_state_position(v.get<std::string>()); break;
    case Call::set_state_duration: set_state_duration(v.get<std::string>()); break;
    case Call::set_state_volume: set_state_volume(v.get<long long>()); break;
    case Call::set_state_pause: set_state_pause(); break;
    case Call::set_state_play: set_state_play(); break;
    case Call::set_state_mute: set_state_mute(v.get<bool>()); break;
    case Call::set_state_speed: set_state_speed(v.get<double>()); break;
    case Call::set_state_subtitle: set_state_subtitle(v.get<bool>()); break;
    case Call::set_state: set_state(v.at(0).get<std::string>(), v.at(1).get<long long>()); break;
    case Call::set_state_stop: set_state_stop(); break;
    case Call::set_state_eof:
      // With media queued the player goes on to it: the transport does not end.
      if (const auto queued = take_next()) {
        {
          std::lock_guard lock(title_mutex);
          title = queued->title;
        }
        // send_command rather than send_media: this runs on the IPC thread, which cannot wait for
        // replies it would itself have to read.
        send_command(json::array({"set_property", "title", queued->title}));
        set_state_url(queued->url);
      } else {
        set_state_eof();
      }
      break;
    case Call::set_state_transport_error: set_state_transport_error(); break;
    case Call::publish_mpv_update_duration: bus.publish("mpv_update_duration", bus::args(v.get<std::string>())); break;
    case Call::publish_renderer_av_stop: bus.publish("renderer_av_stop"); break;
    case Call::publish_renderer_av_uri:
      bus.publish("renderer_av_uri", bus::args(protocol::to_text(protocol()->get_state_url())));
      break;
    case Call::notify_file_error: bus.publish("app_notify", bus::args("File error", v.get<std::string>())); break;
    case Call::media_loaded: {
      // Media that a newer load replaced may still report itself opened.
      std::optional<renderer::SubtitleFile> sub;
      {
        std::lock_guard lock(sub_mutex);
        // Skipped while a replacing load awaits its reply, or when the entry is older than the one
        // that load made. Example: wanted_entry 5 and a file-loaded for entry 4 change nothing.
        // The break leaves the switch, and the lock is released with the scope.
        if (load_unanswered || v.get<long long>() < wanted_entry) break;
        media_loading = false;
        sub = std::exchange(pending_sub, std::nullopt);
      }
      if (sub) send_command(sub_add(*sub));
      break;
    }
  }
}

// Fire and forget: no request id, no wait for a reply, and false instead of an exception. Holding
// command_lock while writing keeps its line from interleaving with a send_media write.
bool MPVRenderer::send_command(const json& command) {
  logger()->debug("send command: {}", command.dump(-1, ' ', false, json::error_handler_t::replace));
  const std::string line = encode_command(command);
  try {
    std::lock_guard lock(command_lock);
    if (!ipc_sock) throw std::runtime_error("no connection to mpv");
    ipc_sock->write_all(line);
    return true;
  } catch (const std::exception& e) {
    logger()->error("sendCommand: {}", e.what());
    return false;
  }
}

void MPVRenderer::send_media(const std::vector<json>& commands) {
  for (const auto& command : commands) {
    logger()->debug("send command: {}", command.dump(-1, ' ', false, json::error_handler_t::replace));
  }
  if (std::this_thread::get_id() == ipc_thread_id) {
    // The IPC thread reads the replies itself and is the one that would reconnect.
    for (const auto& command : commands) {
      // Here a failed write throws at once, with no wait for a reconnect.
      if (!send_command(command)) throw renderer::PlayerUnavailable("no connection to mpv");
    }
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + player_wait;
  std::unique_lock lock(command_lock);
  // Tickets queue the callers. Only the one at the front writes, and it stays at the front until
  // it returns, so concurrent batches reach the player whole and in call order.
  const auto ticket = next_ticket++;
  waiting.push_back(ticket);
  std::string lines;
  std::vector<long long> ids;
  for (const auto& command : commands) {
    ids.push_back(++last_request_id);
    // Registered before the write, so that take_reply accepts a reply that comes back at once.
    awaited.insert(ids.back());
    if (replaces_playlist(command)) replacing_loads.insert(ids.back());
    lines += encode_command(command, ids.back());
  }
  const auto all_replied = [&] {
    return std::all_of(ids.begin(), ids.end(), [&](long long id) { return replied.contains(id); });
  };
  bool done = false;
  std::string failure = "mpv is not running";
  // A command counts once the player has replied to it: lines written into the socket of a
  // player that is just dying are lost, and go out again on the next connection.
  // Connections count from 1 once ready: 0 names none.
  unsigned long long written_on = 0;
  unsigned long long failed_on = 0;  // a connection a write failed on is dead
  while (running) {
    if (written_on != 0 && all_replied()) {
      done = true;
      break;
    }
    // Example: written on connection 2, the player dies, and close_ipc clears ipc_ready, so
    // written_on returns to 0. Once start_ipc readies connection 3, the whole batch is written
    // again.
    if (written_on != 0 && (!ipc_ready || connection_id != written_on)) written_on = 0;
    // failed_on keeps a batch from being written again on a connection that a write already failed
    // on, until a new connection is counted.
    if (written_on == 0 && waiting.front() == ticket && ipc_sock && ipc_ready && failed_on != connection_id) {
      try {
        ipc_sock->write_all(lines);
        written_on = connection_id;
        continue;
      } catch (const std::exception& e) {
        logger()->error("sendCommand: {}", e.what());
        failed_on = connection_id;
      }
    }
    failure = written_on != 0 ? "mpv did not reply" : "no connection to mpv";
    // The clock is checked again after a timeout status. A stop notifies the wait, and the loop
    // then ends on running.
    if (connection_changed.wait_until(lock, deadline) == std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= deadline) {
      break;
    }
  }
  // The ids are forgotten, so a reply arriving after this point is ignored by take_reply.
  for (const auto id : ids) {
    awaited.erase(id);
    replied.erase(id);
    replacing_loads.erase(id);
  }
  waiting.erase(std::find(waiting.begin(), waiting.end(), ticket));
  lock.unlock();
  // Wakes the next ticket, now at the front, so that it may write.
  connection_changed.notify_all();
  if (!done) {
    logger()->error("sendCommand: {}", failure);
    throw renderer::PlayerUnavailable(failure);
  }
}

std::size_t MPVRenderer::media_commands_waiting() {
  std::lock_guard lock(command_lock);
  return waiting.size();
}

// Reply ids that are not awaited are ignored: commands sent by send_command carry none, and an
// expired send_media has already dropped its ids. The second check covers a sender that gave up
// between the two locks. replied is set only after load_answered, so a woken sender already sees
// wanted_entry.
void MPVRenderer::take_reply(long long id, const json& reply) {
  bool replacing = false;
  {
    std::lock_guard lock(command_lock);
    if (!awaited.contains(id)) return;
    replacing = replacing_loads.contains(id);
  }
  // Taken in before the sender hears of the reply: it may load other media right after.
  if (replacing) load_answered(entry_of(reply));
  {
    std::lock_guard lock(command_lock);
    if (!awaited.contains(id)) return;
    replied.insert(id);
  }
  connection_changed.notify_all();
}

// Runs on the IPC thread through update_state. Example: a reply with data {"playlist_entry_id": 7}
// sets replaced_at and wanted_entry to 7. A later end-file for entry 6 is then skipped, while a
// file-loaded for entry 7 releases the held subtitle.
void MPVRenderer::load_answered(long long entry) {
  flags.replaced_at = entry;
  std::lock_guard lock(sub_mutex);
  load_unanswered = false;
  wanted_entry = entry;
}

void MPVRenderer::set_observe() {
  for (const auto& [id, name] : kObservedProperties) {
    send_command(json::array({"observe_property", static_cast<int>(id), name}));
  }
  // The default volume is set on every new connection.
  for (const auto& command : volume_commands(static_cast<int>(read_default_volume()))) send_command(command);
}

void MPVRenderer::set_media_stop() {
  // The player's stop empties its playlist.
  drop_next();
  send_media({json::array({"stop"})});
}

void MPVRenderer::set_media_pause() {
  send_media({json::array({"set_property", "pause", true}), json::array({"show-text", "Pause", 1000})});
}

void MPVRenderer::set_media_resume() {
  send_media({json::array({"set_property", "pause", false}), json::array({"show-text", "Resume", 1000})});
}

void MPVRenderer::set_media_volume(int volume) { send_media(volume_commands(volume)); }

void MPVRenderer::set_media_mute(bool mute) {
  send_media({json::array({"set_property", "mute", mute ? "yes" : "no"}),
              json::array({"show-text", "Mute: " + show_flag(mute), 1000})});
}

void MPVRenderer::set_media_url(const std::string& url, const std::string& start) {
  // The URL comes from any host on the network; mpv would also open local files and its own
  // special protocols.
  if (!utils::is_allowed_media_url(url)) throw std::invalid_argument("media URL refused: " + url);
  if (!is_player_time(start)) throw std::invalid_argument("start position refused: " + start);
  // The start position is checked against is_player_time above, so it adds no further option.
  std::string options = "start=" + start;
  if (Setting::get_int(SettingProperty::PlayerSize, SettingProperty::PlayerSize_Normal) ==
      SettingProperty::PlayerSize_FullScreen) {
    options += ",fullscreen=yes";
  }
  // Replacing the media empties the player's playlist, the queued next with it.
  drop_next();
  {
    std::lock_guard lock(sub_mutex);
    // load_unanswered keeps a file-loaded of the old media from releasing the subtitle before this
    // load's reply arrives.
    load_unanswered = true;
    media_loading = true;
    pending_sub.reset();
  }
  try {
    send_media({json::array({"loadfile", url, "replace", options})});
  } catch (const renderer::PlayerUnavailable&) {
    std::lock_guard lock(sub_mutex);
    // On failure only the loading flags are undone. The queued next media and any held subtitle
    // were already dropped.
    load_unanswered = false;
    media_loading = false;
    throw;
  }
}

void MPVRenderer::set_media_next(const std::string& url, const std::string& next_title) {
  if (!url.empty() && !utils::is_allowed_media_url(url)) throw std::invalid_argument("media URL refused: " + url);
  // playlist-clear keeps the current entry and drops any next one queued before.
  std::vector<json> commands = {json::array({"playlist-clear"})};
  // An empty url only clears what was queued, locally and in the player.
  if (!url.empty()) commands.push_back(json::array({"loadfile", url, "append"}));
  {
    // Known before the player has it, so that an end reported right after is read as the step
    // to it.
    std::lock_guard lock(next_mutex);
    if (url.empty()) {
      next.reset();
    } else {
      // Without a title the friendly name is used when the queued media begins.
      next = QueuedMedia{url, next_title.empty() ? Setting::get_friendly_name() : next_title};
    }
  }
  try {
    send_media(commands);
  } catch (const renderer::PlayerUnavailable&) {
    drop_next();
    throw;
  }
}

std::optional<MPVRenderer::QueuedMedia> MPVRenderer::take_next() {
  std::lock_guard lock(next_mutex);
  return std::exchange(next, std::nullopt);
}

void MPVRenderer::drop_next() {
  std::lock_guard lock(next_mutex);
  next.reset();
}

void MPVRenderer::set_media_title(const std::string& new_title) {
  {
    std::lock_guard lock(title_mutex);
    title = new_title;
  }
  send_media({json::array({"set_property", "title", new_title})});
}

void MPVRenderer::set_media_position(const std::string& position) {
  send_media({json::array({"seek", position, "absolute"})});
}

void MPVRenderer::set_media_sub_file(const renderer::SubtitleFile& file) {
  // mpv's sub-add opens local files and its own protocols as well.
  if (!utils::is_allowed_media_url(file.url)) throw std::invalid_argument("subtitle URL refused: " + file.url);
  {
    std::lock_guard lock(sub_mutex);
    // While a load is in progress the subtitle is held, replacing any held before it. The
    // media_loaded effect sends it once the new media is open.
    if (media_loading) {
      pending_sub = file;
      return;
    }
  }
  send_media({sub_add(file)});
}

void MPVRenderer::set_media_sub_show(bool show) {
  send_media({json::array({"set_property", "sub-visibility", show ? "yes" : "no"})});
}

void MPVRenderer::set_media_text(const std::string& text, int duration) {
  send_media({json::array({"show-text", text, duration})});
}

void MPVRenderer::set_media_speed(double speed) { send_media({json::array({"set_property", "speed", speed})}); }

std::string MPVRenderer::current_title() {
  std::lock_guard lock(title_mutex);
  return title;
}

void MPVRenderer::reload() {
  const auto current = protocol();
  const std::string uri = protocol::to_text(current->get_state_url());
  // A resume is arranged only when the transport is playing. It uses the URI read now, before the
  // restart.
  if (protocol::to_text(current->get_state_transport_state()) == "PLAYING") subscribe_resume(uri);
  // The restart runs on a worker under lifecycle_mutex, so it cannot interleave with start or
  // stop.
  workers.run("MPV_RELOAD", [this] {
    std::lock_guard lock(lifecycle_mutex);
    // The service may have stopped the renderer meanwhile; a reload must not start it again.
    if (!running) {
      logger()->info("mpv is not running; reload skipped");
      return;
    }
    stop_locked();
    start_locked();
  });
}

void MPVRenderer::subscribe_resume(const std::string& uri) {
  std::string key;
  {
    std::lock_guard lock(resume_mutex);
    // Each call gets its own key, so pending resumes do not replace one another, and the
    // destructor can remove them all.
    key = "resume_" + std::to_string(++resume_counter);
    pending_resumes.insert(key);
  }
  bus::global().subscribe("mpvipc_start", this, key, [this, uri, key](const bus::Args&, const bus::Kwargs&) -> std::any {
    resume(uri, key);
    return {};
  });
}

// Runs from the mpvipc_start handler and uses send_command, so it neither waits for replies nor
// throws. A position that fails is_player_time, an empty one included, restarts the media from its
// beginning.
void MPVRenderer::resume(const std::string& uri, const std::string& key) {
  logger()->debug("mpv loadfile");
  if (utils::is_allowed_media_url(uri)) {
    std::string position;
    if (auto current = bus::last_answer<std::shared_ptr<protocol::Protocol>>("get_protocol")) {
      position = protocol::to_text(current->get_state_position());
    }
    if (is_player_time(position)) {
      send_command(json::array({"loadfile", uri, "replace", "start=" + position}));
    } else {
      send_command(json::array({"loadfile", uri, "replace"}));
    }
    send_command(json::array({"set_property", "title", current_title()}));
  } else {
    logger()->error("media URL refused on resume: {}", uri);
  }
  // Unsubscribes itself, so each resume runs on one connection only.
  bus::global().unsubscribe("mpvipc_start", this, key);
  std::lock_guard lock(resume_mutex);
  pending_resumes.erase(key);
}

}  // namespace mpv
