/*
 * Turns mpv's JSON IPC traffic into text and back without touching a socket. Outgoing commands are
 * written by write_json into one ASCII line. Incoming bytes pass through LineFramer::feed into
 * batches, split_batch cuts a batch into lines, and map_message turns each parsed message into an
 * ordered list of Effects. Along the way map_message updates the caller's PlaybackFlags, the only
 * state carried from one message to the next. The playing and pause flags decide what pause, idle
 * and playback-restart produce, and entry and replaced_at let an end-file of media that was
 * replaced be skipped. connection_lost resets the flags when a player goes away.
 */
#include "tolvex_renderer/mpv/ipc_codec.h"

#include "log/log.h"
#include "utils/bounded_json.h"
#include "utils/text.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <utility>

namespace mpv {
namespace {

using json = nlohmann::json;

std::shared_ptr<spdlog::logger> logger() { return logging::get("MPVRenderer"); }

std::string dump_ascii(const json& value) { return value.dump(-1, ' ', true, json::error_handler_t::replace); }

// Walks arrays and objects by hand so that separators come out as ", " and ": ", which dump(-1)
// does not give. Only scalars and keys go through dump_ascii. Example:
// ["set_property","pause",true] becomes ["set_property", "pause", true].
void write_json(const json& value, std::string& out) {
  if (value.is_array()) {
    out += '[';
    for (size_t i = 0; i < value.size(); ++i) {
      if (i > 0) out += ", ";
      write_json(value[i], out);
    }
    out += ']';
  } else if (value.is_object()) {
    out += '{';
    bool first = true;
    for (const auto& [key, member] : value.items()) {
      if (!first) out += ", ";
      first = false;
      out += dump_ascii(json(key));
      out += ": ";
      write_json(member, out);
    }
    out += '}';
  } else {
    out += dump_ascii(value);
  }
}

// C++ division truncates towards zero; this rounds towards minus infinity. b must not be 0.
// Example: floor_div(-1, 3600): q is 0, the remainder -1 is non-zero and the signs differ, so q
// becomes -1.
long long floor_div(long long a, long long b) {
  long long q = a / b;
  if (a % b != 0 && ((a < 0) != (b < 0))) --q;
  return q;
}

// The result takes b's sign. Example: floor_mod(-1, 60) = -1 - (-1 * 60) = 59.
long long floor_mod(long long a, long long b) { return a - floor_div(a, b) * b; }

// The same six characters that isspace accepts in the "C" locale, tested without any locale. Bytes
// above 0x7F never count.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// For pause, mute and track-list the "data" member must be present, though it may be null. When it
// is absent the throw reaches the caller of map_message.
const json& required_data(const json& message) {
  const auto it = message.find("data");
  if (it == message.end()) throw std::runtime_error("property change without data: " + message.dump());
  return *it;
}

using Call = Effect::Call;

// mpv's own limits: volume-max goes up to 1000, speed from 0.01 to 100.
constexpr double kMaxVolume = 1000;
constexpr double kMinSpeed = 0.01;
constexpr double kMaxSpeed = 100;
// 1e12 fits a long long exactly, so the integer bounds below match the double bound.
constexpr long long kMaxWholeSeconds = static_cast<long long>(kMaxPlayerSeconds);

// Whole seconds, cut towards zero; nothing beyond kMaxPlayerSeconds, so the arithmetic of the
// time text cannot overflow.
std::optional<long long> whole_seconds(const json& seconds) {
  // Unsigned is tested first because nlohmann also reports unsigned numbers as is_number_integer.
  // get<long long> on a uint64 above LLONG_MAX would wrap to a negative value.
  if (seconds.is_number_unsigned()) {
    const auto value = seconds.get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(kMaxWholeSeconds)) return std::nullopt;
    return static_cast<long long>(value);
  }
  if (seconds.is_number_integer()) {
    const auto value = seconds.get<long long>();
    if (value < -kMaxWholeSeconds || value > kMaxWholeSeconds) return std::nullopt;
    return value;
  }
  // The negated test also refuses NaN, since every comparison with NaN is false. trunc cuts
  // towards zero: 5.9 gives 5 and -5.9 gives -5.
  const double value = seconds.get<double>();
  if (!(std::fabs(value) <= kMaxPlayerSeconds)) return std::nullopt;
  return static_cast<long long>(std::trunc(value));
}

// The number as a double when it lies within [low, high]; throws when it is no number.
std::optional<double> number_within(const json& value, double low, double high) {
  // The negated range test refuses NaN as well. Callers rely on a result within INT_MIN..INT_MAX
  // being safe to cast to int.
  if (!value.is_number()) throw std::runtime_error("not a number: " + value.dump());
  const double number = value.get<double>();
  if (!(number >= low && number <= high)) return std::nullopt;
  return number;
}

// Only logs; the caller then drops the message, so the state keeps its previous value.
void refuse(const char* what, const json& message) {
  logger()->warn("mpv reported {} out of range; ignored: {}", what, message.dump());
}

}  // namespace

// set_observe sends one observe_property per entry, using these ids. map_message switches on the
// same ids when a property changes.
const std::vector<Observed> kObservedProperties = {
    {ObserveProperty::volume, "volume"},         {ObserveProperty::time_pos, "time-pos"},
    {ObserveProperty::pause, "pause"},           {ObserveProperty::mute, "mute"},
    {ObserveProperty::duration, "duration"},     {ObserveProperty::track_list, "track-list"},
    {ObserveProperty::speed, "speed"},           {ObserveProperty::sub, "sub-visibility"},
};

// The command always comes first under "command", and the line feed ends the message for the
// player. Example: ["stop"] becomes {"command": ["stop"]} followed by a line feed.
std::string encode_command(const json& command) {
  std::string line = "{\"command\": ";
  write_json(command, line);
  line += "}\n";
  return line;
}

// Example with request_id 7: {"command": ["stop"], "request_id": 7} followed by a line feed.
std::string encode_command(const json& command, long long request_id) {
  std::string line = "{\"command\": ";
  write_json(command, line);
  line += ", \"request_id\": " + std::to_string(request_id) + "}\n";
  return line;
}

// A message carrying "event" is never taken as a reply, and neither is one whose request_id is
// missing or not an integer.
std::optional<long long> reply_id(const json& message) {
  if (!message.is_object() || message.contains("event")) return std::nullopt;
  const auto it = message.find("request_id");
  if (it == message.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<long long>();
}

// Null gives "00:00:00", while a numeric 0 gives "0:00:00", because hours are not padded. Example:
// 3725.9 is cut to 3725, which gives 1:02:05. Example: -1 gives hours floor_div(-1, 3600) = -1,
// minutes floor_div(3599, 60) = 59 and seconds floor_mod(-1, 60) = 59, so "-1:59:59".
std::optional<std::string> time_text(const json& seconds) {
  if (seconds.is_null()) return "00:00:00";
  if (!seconds.is_number()) throw std::runtime_error("time is not a number: " + seconds.dump());
  const auto sec = whole_seconds(seconds);
  if (!sec) return std::nullopt;
  // The largest text, -277777777:46:40 for -1e12 seconds, fits easily in 64 bytes.
  char text[64];
  std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", floor_div(*sec, 3600), floor_div(floor_mod(*sec, 3600), 60),
                floor_mod(*sec, 60));
  return text;
}

// Example with max_line 4: feeding "ab\ncdefg" sets line_start_ to 3. The tail "cdefg" is 5 bytes,
// over 4, so buffer_ is cut back to "ab\n", skipping_ is set and dropped_line is reported. Feeding
// "h\nx\n" next drops "h\n" while skipping, sets line_start_ to 5 and buffer_ to "ab\nx\n", and
// because the read ends in a line feed it returns all of that as the batch.
LineFramer::Fed LineFramer::feed(std::string_view bytes) {
  Fed fed;
  if (bytes.empty()) return fed;
  // Taken from the read as it came, before a skipped prefix is removed. A read whose only line
  // feed closes a dropped line therefore still ends the batch and releases the complete lines
  // held.
  const bool ends_line = bytes.back() == '\n';
  if (skipping_) {
    const auto lf = bytes.find('\n');
    if (lf == std::string_view::npos) return fed;
    skipping_ = false;
    bytes.remove_prefix(lf + 1);
  }
  // Only the new bytes are looked at: what is held was scanned when it came.
  if (const auto last_lf = bytes.rfind('\n'); last_lf != std::string_view::npos) {
    // Computed before the append, so the offset is the old buffer size plus the position just past
    // the last line feed of the new bytes.
    line_start_ = buffer_.size() + last_lf + 1;
  }
  buffer_.append(bytes);
  // Only the unfinished tail counts against max_line_. Complete lines before line_start_ are kept.
  if (buffer_.size() - line_start_ > max_line_) {
    buffer_.resize(line_start_);
    skipping_ = true;
    fed.dropped_line = true;
  }
  if (ends_line) {
    // A moved-from string has an unspecified value, so clear() gives a defined empty buffer. An
    // empty buffer yields no batch.
    if (!buffer_.empty()) fed.batch = std::move(buffer_);
    buffer_.clear();
    line_start_ = 0;
  } else if (line_start_ > max_held_) {
    fed.batch = buffer_.substr(0, line_start_);
    buffer_.erase(0, line_start_);
    line_start_ = 0;
  }
  return fed;
}

std::vector<std::string> split_batch(const std::string& batch) {
  // The check covers the whole batch, so one bad byte throws away every line in it.
  if (!utils::is_valid_utf8(batch)) throw std::runtime_error("the player sent bytes that are not UTF-8");
  size_t begin = 0;
  size_t end = batch.size();
  while (begin < end && is_space(batch[begin])) ++begin;
  while (end > begin && is_space(batch[end - 1])) --end;
  std::vector<std::string> lines;
  // A batch of white space only gives no lines. Blank lines inside a batch stay as empty strings:
  // "a\n\nb" gives "a", "" and "b".
  if (begin == end) return lines;
  while (true) {
    const auto lf = batch.find('\n', begin);
    // A line feed at or past the trimmed end means this is the last line, which is cut at end
    // rather than at the line feed.
    if (lf == std::string::npos || lf >= end) {
      lines.push_back(batch.substr(begin, end - begin));
      return lines;
    }
    lines.push_back(batch.substr(begin, lf - begin));
    begin = lf + 1;
  }
}

std::string to_string(const Effect& effect) {
  // Indexed by the numeric value of Effect::Call, so the order and count here (17) must match the
  // enum's declaration.
  static constexpr const char* kNames[] = {
      "set_state_position", "set_state_duration",    "set_state_volume",         "set_state_pause",
      "set_state_play",     "set_state_mute",        "set_state_speed",          "set_state_subtitle",
      "set_state",          "set_state_stop",        "set_state_eof",            "set_state_transport_error",
      "publish mpv_update_duration", "publish renderer_av_stop", "publish renderer_av_uri", "notify File error",
      "media loaded",
  };
  std::string text = kNames[static_cast<int>(effect.call)];
  if (!effect.value.is_null()) text += " " + effect.value.dump();
  return text;
}

// Messages with "id" are property changes and messages with "event" are events. Anything else, a
// reply for instance, is only logged at debug level. An id such as 3.5 or 1e10 is refused, and an
// integral id that names no ObserveProperty reaches default and yields nothing.
std::vector<Effect> map_message(const json& message, PlaybackFlags& flags) {
  if (!message.is_object()) throw std::runtime_error("not a JSON object: " + message.dump());
  std::vector<Effect> out;
  if (const auto id_it = message.find("id"); id_it != message.end()) {
    const auto id = number_within(*id_it, INT_MIN, INT_MAX);
    if (!id || std::trunc(*id) != *id) {
      refuse("an observation id", message);
      return out;
    }
    const auto data_it = message.find("data");
    // A missing "data" is read as null here. Only pause, mute and track-list insist on it through
    // required_data.
    const json data = data_it == message.end() ? json() : *data_it;
    switch (static_cast<ObserveProperty>(static_cast<int>(*id))) {
      case ObserveProperty::volume: {
        logger()->info("{}", message.dump());
        if (data.is_null()) break;
        const auto volume = number_within(data, 0, kMaxVolume);
        if (!volume) {
          refuse("a volume", message);
          break;
        }
        // Truncated: a reported volume of 55.7 is stored as 55.
        out.push_back({Call::set_state_volume, static_cast<long long>(std::trunc(*volume))});
        break;
      }
      case ObserveProperty::time_pos: {
        // A null position yields "00:00:00", while a value that is not a number throws from
        // time_text.
        const auto position = time_text(data);
        if (!position) {
          refuse("a position", message);
          break;
        }
        out.push_back({Call::set_state_position, *position});
        break;
      }
      case ObserveProperty::pause: {
        const json& pause = required_data(message);
        logger()->info("{}", message.dump());
        // A pause change while nothing plays is logged only, and flags.pause keeps its old value.
        // Null counts as not paused; any other non-boolean throws in get<bool>.
        if (!flags.playing) break;
        flags.pause = !pause.is_null() && pause.get<bool>();
        out.push_back({flags.pause ? Call::set_state_pause : Call::set_state_play, nullptr});
        break;
      }
      case ObserveProperty::mute:
        // A present but null "data" throws here too, since get<bool> refuses null.
        out.push_back({Call::set_state_mute, required_data(message).get<bool>()});
        break;
      case ObserveProperty::duration: {
        // A null duration resets the state to "00:00:00" without publishing an
        // mpv_update_duration.
        if (data.is_null()) {
          out.push_back({Call::set_state_duration, "00:00:00"});
          break;
        }
        const auto d = time_text(data);
        if (!d) {
          refuse("a duration", message);
          break;
        }
        // The bus hears the new duration before the renderer state is set.
        out.push_back({Call::publish_mpv_update_duration, *d});
        logger()->info("update duration {}", *d);
        out.push_back({Call::set_state_duration, *d});
        break;
      }
      case ObserveProperty::track_list: {
        const json& tracks = required_data(message);
        if (!tracks.is_null() && !tracks.is_array()) throw std::runtime_error("track-list is not a list");
        // CurrentTrack is always reported as 1, and NumberOfTracks counts every element of the
        // list. A null or empty list changes nothing.
        if (tracks.is_array() && !tracks.empty()) {
          out.push_back({Call::set_state, json::array({"CurrentTrack", 1})});
          out.push_back({Call::set_state, json::array({"NumberOfTracks", tracks.size()})});
        }
        break;
      }
      case ObserveProperty::speed: {
        if (data.is_null()) break;
        const auto speed = number_within(data, kMinSpeed, kMaxSpeed);
        if (!speed) {
          refuse("a speed", message);
          break;
        }
        out.push_back({Call::set_state_speed, *speed});
        break;
      }
      case ObserveProperty::sub:
        // A non-boolean visibility throws in get<bool>.
        if (!data.is_null()) out.push_back({Call::set_state_subtitle, data.get<bool>()});
        break;
      default:
        break;
    }
    return out;
  }
  if (const auto event_it = message.find("event"); event_it != message.end()) {
    logger()->info("{}", message.dump());
    // Throws when "event" is not a string.
    const auto event = event_it->get<std::string>();
    if (event == "end-file") {
      // The end of media that a new load replaced comes after that load's reply, when the
      // transport already belongs to the new media.
      if (entry_of(message) < flags.replaced_at) return out;
      out.push_back({Call::publish_renderer_av_stop, nullptr});
      flags.playing = false;
      // A missing reason counts as an empty one and leads to set_state_stop.
      const std::string reason = message.value("reason", std::string());
      if (reason == "error") {
        out.push_back({Call::set_state_transport_error, nullptr});
      } else if (reason == "eof") {
        out.push_back({Call::set_state_eof, nullptr});
      } else {
        out.push_back({Call::set_state_stop, nullptr});
      }
      const auto error_it = message.find("file_error");
      if (error_it != message.end() && error_it->is_string() && !error_it->get<std::string>().empty()) {
        out.push_back({Call::notify_file_error, *error_it});
      }
    } else if (event == "start-file") {
      // Records which entry is playing, so that file-loaded can name it.
      flags.playing = true;
      flags.entry = entry_of(message);
      out.push_back({Call::publish_renderer_av_uri, nullptr});
    } else if (event == "idle") {
      // mpv sends "idle" right after the "end-file" that already set the end state (stopped,
      // end of media, error); only an idle without one still has to stop.
      if (flags.playing) {
        flags.playing = false;
        out.push_back({Call::set_state_stop, nullptr});
      }
    } else if (event == "file-loaded") {
      // The entry comes from the last start-file, not from this event. The renderer compares it
      // with the entry its last load asked for.
      out.push_back({Call::media_loaded, flags.entry});
    } else if (event == "playback-restart") {
      // Reports the last known pause state again; it is not read from this event.
      out.push_back({flags.pause ? Call::set_state_pause : Call::set_state_play, nullptr});
    }
    return out;
  }
  logger()->debug("{}", message.dump());
  return out;
}

std::vector<Effect> map_line(std::string_view line, PlaybackFlags& flags) {
  return map_message(utils::parse_bounded_json(line), flags);
}

// std::exchange resets every flag to its default and returns the old ones. Only a connection lost
// while playing produces effects: the same stop and publish that an end-file with no reason gives.
std::vector<Effect> connection_lost(PlaybackFlags& flags) {
  const bool was_playing = std::exchange(flags, PlaybackFlags{}).playing;
  if (!was_playing) return {};
  return {{Call::publish_renderer_av_stop, nullptr}, {Call::set_state_stop, nullptr}};
}

bool replaces_playlist(const json& command) {
  // Only a three-element or longer loadfile whose mode is "replace" counts. "append", or a
  // loadfile without a mode, does not.
  return command.is_array() && command.size() >= 3 && command[0] == "loadfile" && command[2] == "replace";
}

long long entry_of(const json& message) {
  // A reply holds the entry inside its "data" object, while an event holds it at the top level.
  // When "data" is an object but lacks the key, the top level is not searched and the result is 0.
  const json* holder = &message;
  if (const auto data = message.find("data"); data != message.end() && data->is_object()) holder = &*data;
  const auto it = holder->find("playlist_entry_id");
  return it != holder->end() && it->is_number_integer() ? it->get<long long>() : 0;
}

}  // namespace mpv
