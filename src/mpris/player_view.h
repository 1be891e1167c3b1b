#pragma once
// What the desktop's media controls show, worked out from the protocol's state: playback
// status, the track, volume and what may be done, and the position arithmetic of a seek.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mpris {

// The protocol's state as the media controls read it.
struct ProtocolReport {
  std::string transport;  // TransportState
  std::string url;        // CurrentTrackURI
  std::string title;      // CurrentTrackTitle
  std::string metadata;   // CurrentTrackMetaData: DIDL-Lite, or empty
  std::string duration;   // CurrentMediaDuration, "H:MM:SS"
  long long volume = 0;   // 0 to 100
};

// The people and the artwork of a DIDL-Lite item.
struct Track {
  std::vector<std::string> artists;  // upnp:artist, or dc:creator when there is none
  std::string art_url;               // the first upnp:albumArtURI that is an http or https URL
  bool operator==(const Track&) const = default;
};

// Metadata that cannot be read (not XML, a DOCTYPE, no item) gives an empty Track.
Track read_track(std::string_view didl);

struct PlayerView {
  std::string playback_status = "Stopped";  // "Playing", "Paused" or "Stopped"
  std::string url;                          // empty: no track
  std::string title;
  Track track;
  std::int64_t length_us = 0;  // 0 while unknown
  double volume = 0;           // 0 to 1
  bool can_play = false;
  bool can_pause = false;
  bool can_seek = false;
  bool operator==(const PlayerView&) const = default;
};

PlayerView view_of(const ProtocolReport& report);

// The Player properties whose values differ between the two views.
std::vector<std::string> changed_properties(const PlayerView& before, const PlayerView& after);

// "H:MM:SS" (any number of hour digits, an optional fraction of a second) in microseconds;
// nothing when the text is no such time.
std::optional<std::int64_t> clock_micros(std::string_view text);
// Whole seconds of `micros` as "H:MM:SS"; negative counts as 0.
std::string micros_clock(std::int64_t micros);

// Where a seek by `offset` from `position` lands: the start when it would go before it;
// nothing when it would pass the end of a track of known length (`length` 0: unknown).
std::optional<std::int64_t> seek_target(std::int64_t position, std::int64_t offset, std::int64_t length);
// Where a jump to `position` lands: nothing when it is negative or past a known end.
std::optional<std::int64_t> position_target(std::int64_t position, std::int64_t length);

// A volume of 0 to 1 as the protocol's whole 0 to 100, rounded; outside values are clamped.
int volume_percent(double volume);

}  // namespace mpris
