#pragma once
// mpv's JSON IPC without the socket: the outgoing line format, the framing of what is read
// back into batches of lines, and the mapping of the player's messages onto renderer state.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mpv {

// The ids sent with observe_property.
enum class ObserveProperty { volume = 1, time_pos = 2, pause = 3, mute = 4, duration = 5, track_list = 6, speed = 7, sub = 8 };

// The observed properties in id order, with mpv's names.
struct Observed {
  ObserveProperty id;
  const char* name;
};
extern const std::vector<Observed> kObservedProperties;

// {"command": [...]} with ", " and ": " separators, ASCII only, ended by a line feed.
std::string encode_command(const nlohmann::json& command);
// The same with "request_id": the player answers such a command with a reply of that id.
std::string encode_command(const nlohmann::json& command, long long request_id);

// The id of a reply to a command sent with a request id; nothing for any other message.
std::optional<long long> reply_id(const nlohmann::json& message);

// Times beyond this many seconds either way (some 30 000 years) are no player's.
inline constexpr double kMaxPlayerSeconds = 1e12;

// Seconds as "%d:%02d:%02d" (towards zero, hours unbounded); null or missing as "00:00:00";
// nothing for a time beyond kMaxPlayerSeconds. Throws when the value is no number.
std::optional<std::string> time_text(const nlohmann::json& seconds);

// Collects reads into batches: a batch is everything read up to a read that ends in a line
// feed. Each read is scanned once, so a line that trickles in costs no more than one read at
// once. A line growing past max_line bytes is dropped whole, up to its line feed; finished
// lines past max_held bytes go out as a batch of their own, so the framer never holds more
// than max_held + max_line bytes and a read.
class LineFramer {
 public:
  static constexpr std::size_t kDefaultMaxLine = 4 * 1024 * 1024;
  static constexpr std::size_t kDefaultMaxHeld = 4 * 1024 * 1024;

  struct Fed {
    std::optional<std::string> batch;
    bool dropped_line = false;  // an over-long line was given up during this read
  };

  explicit LineFramer(std::size_t max_line = kDefaultMaxLine, std::size_t max_held = kDefaultMaxHeld)
      : max_line_(max_line), max_held_(max_held) {}
  Fed feed(std::string_view bytes);

 private:
  std::size_t max_line_;
  std::size_t max_held_;
  std::string buffer_;
  std::size_t line_start_ = 0;  // where the unfinished line of buffer_ begins
  bool skipping_ = false;       // inside a dropped line, until its line feed
};

// A batch checked as UTF-8, trimmed of white space at both ends and split at line feeds;
// throws std::runtime_error on bytes that are not UTF-8.
std::vector<std::string> split_batch(const std::string& batch);

// What the IPC thread alone knows about playback.
struct PlaybackFlags {
  bool playing = false;  // a file is loaded
  bool pause = false;    // the last pause state reported while playing
  // mpv numbers its playlist entries upwards from 1 in each process; 0 when it did not say.
  long long entry = 0;        // the entry the player started last
  long long replaced_at = 0;  // the entry the last load that replaced the playlist made
};

// One thing a message makes the renderer do, in order; `value` carries the argument.
struct Effect {
  enum class Call {
    set_state_position,
    set_state_duration,
    set_state_volume,
    set_state_pause,
    set_state_play,
    set_state_mute,
    set_state_speed,
    set_state_subtitle,
    set_state,  // value: [name, value]
    set_state_stop,
    set_state_eof,
    set_state_transport_error,
    publish_mpv_update_duration,
    publish_renderer_av_stop,
    publish_renderer_av_uri,  // with the protocol's current URI
    notify_file_error,        // app_notify "File error" with value
    media_loaded,             // the player has opened the media it was given; value: its entry
  };
  Call call;
  nlohmann::json value;
  bool operator==(const Effect&) const = default;
};

std::string to_string(const Effect& effect);

// Maps one parsed message; throws on a message the mapping cannot read (a property change of
// pause, mute or track-list without "data", a value of the wrong kind). A number out of range
// (an id, a volume, a time or a speed no player reports) is logged and the message changes
// nothing, so the state keeps its last good value.
std::vector<Effect> map_message(const nlohmann::json& message, PlaybackFlags& flags);

// One line from the player: parsed with nesting capped, then mapped. Throws as map_message
// does, and on a line that is not JSON or nests too deep.
std::vector<Effect> map_line(std::string_view line, PlaybackFlags& flags);

// The connection to a player ended: whatever was playing has ended with it, and the next
// player numbers its entries afresh.
std::vector<Effect> connection_lost(PlaybackFlags& flags);

// Whether a command loads media in place of the player's playlist (not after it).
bool replaces_playlist(const nlohmann::json& command);

// The playlist entry an event or the reply to a load names; 0 when it names none.
long long entry_of(const nlohmann::json& message);

}  // namespace mpv
