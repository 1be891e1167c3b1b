#pragma once
// The value forms of AVTransport that the receiver reads and writes: play speeds in the UPnP
// form ("1", "2", "1/2", "-1"), seek targets in the time forms and the transport's actions.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace protocol::avt {

// The factor of a play speed in the UPnP form: an optional "-", a whole number, optionally
// "/" and a whole number ("1", "-1", "1/2"); nothing for any other text or a zero speed.
std::optional<double> parse_speed(std::string_view text);

// The one of `allowed` (speeds in the UPnP form) closest to `factor` by ratio, of the same
// direction; "1" when none fits. Speeds the player reports (1.0, 1.1) become the texts a
// control point may see ("1").
std::string nearest_speed(double factor, const std::vector<std::string>& allowed);

// A seek target of the REL_TIME and ABS_TIME units ("H+:MM:SS", optionally with ".F+" or
// ".F0/F1", optionally after "+") in the form the player reads ("0:01:30", "1:02:03.5");
// nothing for any other text.
std::optional<std::string> time_target(std::string_view text);

// CurrentTransportActions in a TransportState: what the receiver carries out from there
// ("Pause,Stop,Seek" while playing). `has_media` when a URI is set: Play starts it again after
// Stop or the end of the media; without one nothing can be done. `has_next` when a next URI is
// queued: Next goes to it.
std::string transport_actions(std::string_view state, bool has_media, bool has_next = false);

}  // namespace protocol::avt
