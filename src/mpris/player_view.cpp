/*
 * Turns the protocol's state into what the desktop media controls show, and checks what the
 * desktop sends back. view_of builds a PlayerView from a ProtocolReport, reading artists and
 * artwork from the DIDL-Lite metadata and the length from the "H:MM:SS" duration.
 * changed_properties compares two views to name the Player properties that must be announced. The
 * clock helpers convert between that text and microseconds. seek_target, position_target and
 * volume_percent check and convert values from the desktop before they become protocol commands.
 */
#include "mpris/player_view.h"

#include "tolvex_protocol/dlna/safe_xml.h"
#include "utils/text.h"

#include <libxml/tree.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fmt/format.h>

namespace mpris {
namespace {

constexpr std::string_view DC = "http://purl.org/dc/elements/1.1/";
constexpr std::string_view UPNP = "urn:schemas-upnp-org:metadata-1-0/upnp/";
constexpr std::int64_t MICROS = 1'000'000;

// Joins the text of the node and all its descendants and trims it. The libxml copy is freed before
// returning, and a null result gives an empty string.
std::string content_of(const xmlNode* node) {
  xmlChar* text = xmlNodeGetContent(node);
  std::string out = text ? utils::trim(reinterpret_cast<const char*>(text)) : std::string();
  xmlFree(text);
  return out;
}

// The non-empty texts of the item's elements of that name, first to last, each once.
std::vector<std::string> texts_of(const xmlNode* item, std::string_view name, std::string_view ns) {
  std::vector<std::string> out;
  // Only direct children of the item are looked at. The linear search keeps the first occurrence
  // of each text, in document order.
  for (const xmlNode* n = item->children; n; n = n->next) {
    if (!protocol::xml::is_element(n, name, ns)) continue;
    std::string text = content_of(n);
    if (!text.empty() && std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
  }
  return out;
}

// The desktop fetches the artwork itself: only web addresses go to it, never a local path
// or another scheme a control point might send.
bool is_web_url(std::string_view url) {
  auto starts = [&](std::string_view scheme) {
    return url.size() > scheme.size() &&
           std::equal(scheme.begin(), scheme.end(), url.begin(),
                      [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
  };
  return starts("http://") || starts("https://");
}

std::string playback_status(std::string_view transport) {
  // TRANSITIONING counts as playing. Every other state, an empty one included, shows as stopped.
  if (transport == "PLAYING" || transport == "TRANSITIONING") return "Playing";
  if (transport == "PAUSED_PLAYBACK") return "Paused";
  return "Stopped";
}

bool whole(std::string_view text, std::int64_t& out) {
  if (text.empty()) return false;
  // from_chars refuses a leading plus sign or space and reports overflow. "7s" fails the end check
  // and "-1" fails the sign test, while "07" is accepted.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && out >= 0;
}

}  // namespace

Track read_track(std::string_view didl) {
  Track track;
  // Blank metadata is answered without parsing. Any parse error below discards whatever was
  // already read and also gives an empty Track.
  if (didl.find_first_not_of(" \t\r\n") == std::string_view::npos) return track;
  try {
    auto doc = protocol::xml::parse(didl);
    const xmlNode* root = xmlDocGetRootElement(doc.get());
    const xmlNode* item = root ? protocol::xml::first_element(root) : nullptr;
    if (!item) return track;
    track.artists = texts_of(item, "artist", UPNP);
    // The creator elements stand in only when the item has no artist element with text.
    if (track.artists.empty()) track.artists = texts_of(item, "creator", DC);
    for (const auto& url : texts_of(item, "albumArtURI", UPNP)) {
      if (is_web_url(url)) {
        track.art_url = url;
        break;
      }
    }
  } catch (const protocol::xml::ParseError&) {
    return Track{};
  }
  return track;
}

PlayerView view_of(const ProtocolReport& report) {
  PlayerView view;
  view.url = report.url;
  // A report without a URL shows as stopped whatever its transport state says, with no title,
  // track or length and nothing allowed.
  const bool has_track = !report.url.empty();
  view.playback_status = has_track ? playback_status(report.transport) : "Stopped";
  if (has_track) {
    view.title = report.title;
    view.track = read_track(report.metadata);
    view.length_us = clock_micros(report.duration).value_or(0);
  }
  // The protocol's volume is clamped to 0..100 before scaling, so 37 gives 0.37 and 150 gives 1.0.
  view.volume = static_cast<double>(std::clamp(report.volume, 0LL, 100LL)) / 100.0;
  view.can_play = has_track;
  view.can_pause = has_track;
  // Seeking needs a known length. A duration that does not parse leaves length_us at 0, and
  // seeking then stays off.
  view.can_seek = has_track && view.length_us > 0;
  return view;
}

std::vector<std::string> changed_properties(const PlayerView& before, const PlayerView& after) {
  std::vector<std::string> names;
  if (before.playback_status != after.playback_status) names.emplace_back("PlaybackStatus");
  // The four fields that Metadata is built from share one property name.
  if (before.url != after.url || before.title != after.title || before.track != after.track ||
      before.length_us != after.length_us) {
    names.emplace_back("Metadata");
  }
  if (before.volume != after.volume) names.emplace_back("Volume");
  if (before.can_play != after.can_play) names.emplace_back("CanPlay");
  if (before.can_pause != after.can_pause) names.emplace_back("CanPause");
  if (before.can_seek != after.can_seek) names.emplace_back("CanSeek");
  return names;
}

std::optional<std::int64_t> clock_micros(std::string_view text) {
  // Both colons are required. The hours are whatever precedes the first colon; minutes and seconds
  // must be exactly two digits each. So "1:02:03.5" gives 3,723 s plus 500,000 µs = 3,723,500,000,
  // while "1:2:03" gives nothing.
  const auto first = text.find(':');
  const auto second = first == std::string_view::npos ? first : text.find(':', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  std::string_view seconds_text = text.substr(second + 1);
  std::string_view fraction;
  if (const auto dot = seconds_text.find('.'); dot != std::string_view::npos) {
    fraction = seconds_text.substr(dot + 1);
    seconds_text = seconds_text.substr(0, dot);
  }
  std::int64_t hours = 0, minutes = 0, seconds = 0, part = 0;
  // The hour bound keeps the arithmetic below far from overflowing.
  if (!whole(text.substr(0, first), hours) || hours > 1'000'000 || text.substr(first + 1, second - first - 1).size() != 2 ||
      !whole(text.substr(first + 1, second - first - 1), minutes) || minutes > 59 || seconds_text.size() != 2 ||
      !whole(seconds_text, seconds) || seconds > 59) {
    return std::nullopt;
  }
  std::int64_t micros = ((hours * 60 + minutes) * 60 + seconds) * MICROS;
  if (!fraction.empty()) {
    // Digits past the microsecond are dropped.
    const std::string_view digits = fraction.substr(0, 6);
    // Every character of the fraction must be a digit, even though only six are kept. A dot with
    // nothing after it counts as no fraction.
    if (!std::all_of(fraction.begin(), fraction.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        !whole(digits, part)) {
      return std::nullopt;
    }
    // Pads the kept digits to microseconds: ".5" is read as 5 and becomes 500,000.
    for (std::size_t i = digits.size(); i < 6; ++i) part *= 10;
    micros += part;
  }
  return micros;
}

std::string micros_clock(std::int64_t micros) {
  // The fraction is cut, not rounded: 3,723,999,999 µs gives "1:02:03".
  const std::int64_t seconds = std::max<std::int64_t>(micros, 0) / MICROS;
  return fmt::format("{}:{:02}:{:02}", seconds / 3600, seconds / 60 % 60, seconds % 60);
}

std::optional<std::int64_t> seek_target(std::int64_t position, std::int64_t offset, std::int64_t length) {
  std::int64_t target = 0;
  // The offset comes from any program on the desktop's bus: an overflow is a seek past any end.
  if (__builtin_add_overflow(position, offset, &target)) return offset < 0 ? std::optional<std::int64_t>(0) : std::nullopt;
  target = std::max<std::int64_t>(0, target);
  // A seek past a known end is refused, not clamped. At 290 s, +20 s on a 300 s track does
  // nothing, while -30 s from 10 s lands at 0.
  if (length > 0 && target > length) return std::nullopt;
  return target;
}

std::optional<std::int64_t> position_target(std::int64_t position, std::int64_t length) {
  // Unlike a relative seek, a negative absolute position is refused rather than moved to the
  // start.
  if (position < 0 || (length > 0 && position > length)) return std::nullopt;
  return position;
}

int volume_percent(double volume) {
  // NaN would pass through clamp unchanged, so it is caught first and read as silence.
  if (std::isnan(volume)) return 0;
  // Rounds to the nearest whole percent, so 0.456 becomes 46.
  return static_cast<int>(std::lround(std::clamp(volume, 0.0, 1.0) * 100.0));
}

}  // namespace mpris
