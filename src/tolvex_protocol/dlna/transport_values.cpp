/*
 * Converts AVTransport value texts to and from what the player uses: play speeds become signed
 * factors and snap back to the nearest allowed text, seek targets become H:MM:SS with an optional
 * fraction, and the action list follows the transport state. Every function is pure and keeps no
 * state.
 */
#include "tolvex_protocol/dlna/transport_values.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <regex>

namespace protocol::avt {
namespace {

// The whole view must parse as one base-10 number with nothing left over; empty text, trailing
// characters or a value past long long give nothing.
std::optional<long long> whole(std::string_view digits) {
  long long value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace

// The sign is taken off first and a second sign refused, so "-1/2" gives -0.5 while "+1" and "--1"
// give nothing; without a slash the denominator is 1.
std::optional<double> parse_speed(std::string_view text) {
  const bool backwards = !text.empty() && text.front() == '-';
  if (backwards) text.remove_prefix(1);
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  const auto slash = text.find('/');
  const auto numerator = whole(text.substr(0, slash));
  const auto denominator = slash == std::string_view::npos ? std::optional<long long>(1) : whole(text.substr(slash + 1));
  if (!numerator || !denominator || *numerator == 0 || *denominator == 0) return std::nullopt;
  const double factor = static_cast<double>(*numerator) / static_cast<double>(*denominator);
  return backwards ? -factor : factor;
}

std::string nearest_speed(double factor, const std::vector<std::string>& allowed) {
  std::string best = "1";
  double best_distance = std::numeric_limits<double>::infinity();
  // A non-finite or zero factor has no direction or ratio, so the default "1" stands.
  if (!std::isfinite(factor) || factor == 0) return best;
  for (const auto& text : allowed) {
    const auto speed = parse_speed(text);
    if (!speed || (*speed < 0) != (factor < 0)) continue;
    // Distance is the absolute log of the ratio, so doubling and halving are equally far: for 1.1
    // against {"1","2"} it is 0.095 against 0.598, and "1" wins; on a tie the earlier entry stays.
    const double distance = std::fabs(std::log(std::fabs(factor) / std::fabs(*speed)));
    if (distance < best_distance) {
      best_distance = distance;
      best = text;
    }
  }
  return best;
}

std::optional<std::string> time_target(std::string_view text) {
  static const std::regex form(R"(\+?(\d{1,9}):([0-5]?\d):([0-5]?\d)(?:\.(\d{1,9})|\.(\d{1,9})/(\d{1,9}))?)");
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_match(text.begin(), text.end(), m, form)) return std::nullopt;
  // Minutes and seconds are padded to two digits and a leading "+" is dropped, so "+1:2:3" becomes
  // "1:02:03".
  const std::string hms = m[1].str() + ":" + (m[2].length() == 1 ? "0" : "") + m[2].str() + ":" +
                          (m[3].length() == 1 ? "0" : "") + m[3].str();
  if (m[4].matched) return hms + "." + m[4].str();
  if (!m[5].matched) return hms;
  const auto numerator = whole(m[5].str());
  const auto denominator = whole(m[6].str());
  // A fraction must be below one and becomes truncated milliseconds: "1:02:03.1/4" gives
  // "1:02:03.250".
  if (!numerator || !denominator || *numerator >= *denominator) return std::nullopt;
  char milliseconds[8];
  std::snprintf(milliseconds, sizeof milliseconds, ".%03lld", *numerator * 1000 / *denominator);
  return hms + milliseconds;
}

std::string transport_actions(std::string_view state, bool has_media, bool has_next) {
  // An unknown state also yields the empty list, and Next is added only to a non-empty one.
  if (!has_media) return "";
  std::string actions;
  if (state == "PLAYING") actions = "Pause,Stop,Seek";
  if (state == "PAUSED_PLAYBACK") actions = "Play,Stop,Seek";
  if (state == "TRANSITIONING") actions = "Stop";
  if (state == "STOPPED" || state == "NO_MEDIA_PRESENT") actions = "Play";
  if (has_next && !actions.empty()) actions += ",Next";
  return actions;
}

}  // namespace protocol::avt
