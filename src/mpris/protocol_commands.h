#pragma once
// The media controls' commands, carried out as the protocol's own control actions (Play,
// Pause, Seek, SetVolume...), so the protocol's state and its subscribers' events follow
// them exactly as they follow a control point.

#include "mpris/player_view.h"

#include <cstdint>
#include <optional>

#include <string>
#include <utility>
#include <vector>

namespace mpris {

using ActionArgs = std::vector<std::pair<std::string, std::string>>;

// The control body of `action` of the UPnP service `service` (AVTransport:1,
// RenderingControl:1) with its arguments, values escaped.
std::string control_body(const std::string& service, const std::string& action, const ActionArgs& args);

// Runs the action on the current protocol. Throws std::runtime_error when no protocol that
// takes control actions runs, and whatever the action throws when it is refused.
void run_action(const std::string& service, const std::string& action, const ActionArgs& args);

// The current protocol's state; an empty report when no protocol runs.
ProtocolReport read_report();
// The current protocol's play position; nothing when no protocol runs or it knows none.
std::optional<std::int64_t> read_position();

}  // namespace mpris
