/*
 * Carries the media controls' commands and reads to whichever protocol the service bus reports as
 * current. Commands go as UPnP control bodies to a DLNA protocol's call. Reads gather that
 * protocol's state variables into a ProtocolReport, or into a play position in microseconds.
 */
#include "mpris/protocol_commands.h"

#include "bus/service_bus.h"
#include "protocol/protocol.h"
#include "tolvex_protocol/dlna/dlna_protocol.h"
#include "utils/text.h"

#include <charconv>
#include <memory>
#include <stdexcept>

namespace mpris {
namespace {

std::shared_ptr<protocol::Protocol> current_protocol() {
  // A null pointer means no protocol runs, and every caller below checks for it.
  return bus::last_answer<std::shared_ptr<protocol::Protocol>>("get_protocol");
}

}  // namespace

std::string control_body(const std::string& service, const std::string& action, const ActionArgs& args) {
  std::string body =
      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
      action + " xmlns:u=\"urn:schemas-upnp-org:service:" + service + ":1\">";
  // Argument names, the action and the service are inserted as given, so they must be valid
  // element names; only values are escaped. For example, Pause on AVTransport with InstanceID 0
  // yields a u:Pause element in the AVTransport:1 namespace holding InstanceID 0.
  for (const auto& [name, value] : args) body += "<" + name + ">" + utils::escape_xml(value) + "</" + name + ">";
  return body + "</u:" + action + "></s:Body></s:Envelope>";
}

void run_action(const std::string& service, const std::string& action, const ActionArgs& args) {
  // Only a DLNA protocol takes control bodies. A protocol of another kind and no protocol at all
  // end in the same error.
  auto dlna = std::dynamic_pointer_cast<protocol::DLNAProtocol>(current_protocol());
  if (!dlna) throw std::runtime_error("no running protocol takes " + action);
  dlna->call(control_body(service, action, args));
}

ProtocolReport read_report() {
  ProtocolReport report;
  auto current = current_protocol();
  if (!current) return report;
  report.transport = protocol::to_text(current->get_state_transport_state());
  report.url = protocol::to_text(current->get_state_url());
  report.title = protocol::to_text(current->get_state_title());
  report.duration = protocol::to_text(current->get_state_duration());
  const auto volume = current->get_state_volume();
  // A control point's SetVolume leaves its text in the state until the player reports.
  if (const auto* number = std::get_if<long long>(&volume)) {
    report.volume = *number;
  } else if (const auto* text = std::get_if<std::string>(&volume)) {
    // A text that is no number leaves the volume at 0, while a leading number such as "37abc" is
    // still read as 37.
    std::from_chars(text->data(), text->data() + text->size(), report.volume);
  }
  try {
    // The DLNA protocol's name for the DIDL-Lite that came with the media.
    report.metadata = protocol::to_text(current->get_state("CurrentTrackMetaData"));
  } catch (const std::out_of_range&) {
    // A protocol without that variable has no metadata to show.
  }
  return report;
}

std::optional<std::int64_t> read_position() {
  auto current = current_protocol();
  if (!current) return std::nullopt;
  // A position text that is not a clock time, an empty one included, gives nothing.
  return clock_micros(protocol::to_text(current->get_state_position()));
}

}  // namespace mpris
