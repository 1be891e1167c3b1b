#pragma once
// The built-in renderer: plays in an mpv child process that it launches, relaunches and stops,
// and drives over mpv's JSON IPC, mapping what the player reports onto the protocol's state.

#include "renderer/renderer.h"
#include "tolvex_renderer/mpv/ipc_codec.h"
#include "utils/wake_fd.h"
#include "utils/worker_threads.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

namespace mpv {

class IpcSocket;
class PlayerProcess;

class MPVRenderer : public renderer::Renderer {
 public:
  // How long a media command waits for the player's connection (starting, or relaunched
  // after a crash) before it gives up with renderer::PlayerUnavailable.
  static constexpr std::chrono::milliseconds kPlayerWait{5000};

  explicit MPVRenderer(renderer::Translate lang = renderer::identity, std::string path = "mpv",
                       std::chrono::milliseconds player_wait = kPlayerWait);
  ~MPVRenderer() override;

  void start() override;
  void stop() override;  // returns once the player and both threads have ended
  void reload() override;  // returns at once; the player restarts on a worker thread

  void set_media_stop() override;
  void set_media_pause() override;
  void set_media_resume() override;
  void set_media_volume(int volume) override;
  void set_media_mute(bool mute) override;
  // Throws std::invalid_argument for a URL outside http, https, rtsp, rtmp and mms, or a start
  // that is no player time; nothing is sent then.
  void set_media_url(const std::string& url, const std::string& start = "0") override;
  void set_media_title(const std::string& title) override;
  void set_media_position(const std::string& position) override;
  // Adds and selects the subtitle file; while the player is still opening the media of
  // set_media_url it waits for it (the player refuses subtitles until then). Throws
  // std::invalid_argument for a URL set_media_url would refuse.
  void set_media_sub_file(const renderer::SubtitleFile& file) override;
  void set_media_sub_show(bool show) override;
  void set_media_text(const std::string& text, int duration = 1000) override;
  void set_media_speed(double speed) override;
  // Appended to the player's playlist; the player starts it when the current media ends, and
  // the protocol then hears of its URL through set_state_url. Throws std::invalid_argument as
  // set_media_url does.
  void set_media_next(const std::string& url, const std::string& title = "") override;

  // Writes one command line to the player at once; false (logged) without a usable connection.
  bool send_command(const nlohmann::json& command);
  // Carries out one media command (its lines with request ids), after the media commands that
  // came before it: done once the player has replied to every line. While the player starts or
  // reconnects it waits for the connection, and writes again on a new connection what a dying
  // player never replied to, up to player_wait; throws renderer::PlayerUnavailable when the
  // player has not replied by then.
  void send_media(const std::vector<nlohmann::json>& commands);
  // How many media commands are being carried out or wait for their turn right now.
  std::size_t media_commands_waiting();
  // The eight observers, then the default volume.
  void set_observe();
  // Handles one line from the player; throws when it cannot be read.
  void update_state(const std::string& line);

  const std::string mpv_sock;
  const std::string path;
  std::atomic<bool> ipc_running{false};
  std::atomic<bool> ipc_once_connected{false};

 private:
  void start_locked();
  void stop_locked();
  void player_loop();
  void start_ipc();
  void read_loop(IpcSocket& socket);
  void handle_batch(const std::string& batch);
  void close_ipc();
  void take_reply(long long id, const nlohmann::json& reply);
  // The player has answered a load that replaced its playlist, naming the entry it made.
  void load_answered(long long entry);
  void apply(const Effect& effect);
  void subscribe_resume(const std::string& uri);
  void resume(const std::string& uri, const std::string& key);
  std::string current_title();
  struct QueuedMedia {
    std::string url;
    std::string title;
  };
  // The queued next media, taken when the current one has reached its end.
  std::optional<QueuedMedia> take_next();
  void drop_next();

  std::mutex lifecycle_mutex;  // start and stop one at a time
  std::thread mpv_thread;
  std::thread ipc_thread;
  std::atomic<bool> mpv_thread_alive{false};

  std::mutex proc_mutex;
  std::shared_ptr<PlayerProcess> proc;

  const std::chrono::milliseconds player_wait;

  // The connection as the senders see it, all guarded by command_lock.
  std::mutex command_lock;
  std::unique_ptr<IpcSocket> ipc_sock;
  bool ipc_ready = false;                   // observers set: media commands may go out
  unsigned long long connection_id = 0;     // counts the connections that became ready
  std::deque<unsigned long long> waiting;   // tickets of the media commands, in arrival order
  unsigned long long next_ticket = 0;
  long long last_request_id = 0;
  std::set<long long> awaited;              // request ids of the lines being carried out
  std::set<long long> replied;              // those of them the player replied to
  std::set<long long> replacing_loads;      // those of them that load media in place of the playlist
  std::condition_variable connection_changed;
  std::atomic<std::thread::id> ipc_thread_id;
  // Wakes the IPC thread, which otherwise sleeps until the player writes, when it has to look at
  // its flags again (a stop, the player thread's end).
  utils::WakeFd ipc_wake;

  std::mutex title_mutex;
  std::string title;

  // The media of the last set_media_url: events of media it replaced may still come after it.
  std::mutex sub_mutex;
  bool load_unanswered = false;                   // its load sent, the player's reply not read yet
  long long wanted_entry = 0;                     // the playlist entry that reply named (0: none)
  bool media_loading = false;                     // the player has not opened that entry yet
  std::optional<renderer::SubtitleFile> pending_sub;  // added once it has

  std::mutex next_mutex;
  std::optional<QueuedMedia> next;

  PlaybackFlags flags;  // MPV_IPC_THREAD only

  std::mutex resume_mutex;
  std::set<std::string> pending_resumes;
  unsigned resume_counter = 0;

  utils::WorkerThreads workers;  // the reload workers
};

// Whether text is a start position in one of the player's forms ("83", "1:23", "+5", "-0:10",
// "25%", "0:10:00.5").
bool is_player_time(const std::string& text);

}  // namespace mpv
