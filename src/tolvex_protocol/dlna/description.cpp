/*
 * Loads the UPnP service descriptions a device offers. init_services reads the device description
 * for its service types and loads one XML file per service. build_action reads each file's state
 * variables into the shared StateList and registers its actions in Service's process-wide
 * registry. StateVariable keeps each variable's type, value and allowed values.
 */
#include "tolvex_protocol/dlna/description.h"

#include "tolvex_protocol/dlna/safe_xml.h"
#include "utils/setting.h"

#include <charconv>
#include <stdexcept>

namespace protocol {
namespace {

constexpr std::string_view DEVICE_NS = "urn:schemas-upnp-org:device-1-0";
constexpr std::string_view SERVICE_NS = "urn:schemas-upnp-org:service-1-0";

// The child must be in the service namespace; a missing child throws with `where` naming the place
// in the description.
std::string required_text(const xmlNode* node, std::string_view name, const std::string& where) {
  const xmlNode* c = xml::child(node, name, SERVICE_NS);
  if (c == nullptr) throw std::runtime_error(where + " has no " + std::string(name));
  return xml::leading_text(c);
}

// Plain decimal with an optional minus: "-5" passes, while "", " 5" and "5x" throw.
long long whole_number(const std::string& text, const std::string& where) {
  long long n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    throw std::runtime_error(where + ": \"" + text + "\" is not a whole number");
  }
  return n;
}

// Depth-first over the node, its siblings and all their descendants; a matching element is still
// searched below.
template <class F>
void for_each_element(xmlNode* node, std::string_view name, F&& f) {
  for (xmlNode* c = node; c != nullptr; c = c->next) {
    if (c->type != XML_ELEMENT_NODE) continue;
    if (xml::is_element(c, name, SERVICE_NS)) f(c);
    for_each_element(c->children, name, f);
  }
}

void load_variable(StateList& state_list, const std::string& service, xmlNode* node) {
  const std::string name = required_text(node, "name", service + " stateVariable");
  const std::string where = service + " stateVariable " + name;
  // The sendEvents attribute is required, and only the exact text "yes" counts as true.
  xmlChar* send = xmlGetNoNsProp(node, reinterpret_cast<const xmlChar*>("sendEvents"));
  if (send == nullptr) throw std::runtime_error(where + " has no sendEvents");
  const bool sendEvents = std::string_view(reinterpret_cast<const char*>(send)) == "yes";
  xmlFree(send);
  StateVariable variable(name, sendEvents, to_data_type(required_text(node, "dataType", where)), service);
  // A default value is set first, so a "NOT_IMPLEMENTED" entry in the allowed list can replace it
  // afterwards.
  if (const xmlNode* d = xml::child(node, "defaultValue", SERVICE_NS)) variable.set_value(xml::leading_text(d));
  if (const xmlNode* list = xml::child(node, "allowedValueList", SERVICE_NS)) {
    std::vector<std::string> values;
    for (const xmlNode* c = list->children; c != nullptr; c = c->next) {
      if (xml::is_element(c, "allowedValue", SERVICE_NS)) values.push_back(xml::leading_text(c));
    }
    variable.set_allowed_value_list(std::move(values));
  }
  if (const xmlNode* range = xml::child(node, "allowedValueRange", SERVICE_NS)) {
    variable.set_allowed_value_range(whole_number(required_text(range, "minimum", where), where + " minimum"),
                                     whole_number(required_text(range, "maximum", where), where + " maximum"));
  }
  // A later variable with the same name replaces the earlier one, even when it comes from another
  // service.
  state_list.insert_or_assign(name, std::move(variable));
}

Action load_action(const std::string& service, xmlNode* node) {
  Action action{required_text(node, "name", service + " action"), {}, {}};
  const std::string where = service + " action " + action.name;
  if (const xmlNode* list = xml::child(node, "argumentList", SERVICE_NS)) {
    for (const xmlNode* c = list->children; c != nullptr; c = c->next) {
      if (!xml::is_element(c, "argument", SERVICE_NS)) continue;
      Argument argument{required_text(c, "name", where + " argument"), "", std::nullopt};
      argument.state = required_text(c, "relatedStateVariable", where + " argument " + argument.name);
      // Only the exact text "in" makes an input; any other direction makes the argument an output.
      const bool in = required_text(c, "direction", where + " argument " + argument.name) == "in";
      (in ? action.input : action.output).push_back(std::move(argument));
    }
  }
  return action;
}

void find_service_types(xmlNode* node, std::vector<std::string>& types) {
  for (xmlNode* c = node; c != nullptr; c = c->next) {
    if (c->type != XML_ELEMENT_NODE) continue;
    if (xml::is_element(c, "serviceType", DEVICE_NS)) types.push_back(xml::leading_text(c));
    find_service_types(c->children, types);
  }
}

}  // namespace

// Only these six types are known; any other type throws and stops the whole service file from
// loading.
DataType to_data_type(std::string_view text) {
  static const std::map<std::string_view, DataType> types = {
      {"boolean", DataType::boolean}, {"i2", DataType::i2},   {"ui2", DataType::ui2},
      {"i4", DataType::i4},           {"ui4", DataType::ui4}, {"string", DataType::string}};
  auto it = types.find(text);
  if (it == types.end()) throw std::runtime_error("unsupported data type \"" + std::string(text) + "\"");
  return it->second;
}

std::string_view to_text(DataType type) {
  switch (type) {
    case DataType::boolean: return "boolean";
    case DataType::i2: return "i2";
    case DataType::ui2: return "ui2";
    case DataType::i4: return "i4";
    case DataType::ui4: return "ui4";
    case DataType::string: return "string";
  }
  return "";
}

// The initial value is an empty string for string variables and 0 for every numeric type.
StateVariable::StateVariable(std::string name, bool sendEvents, DataType datatype, std::string service)
    : name(std::move(name)),
      sendEvents(sendEvents),
      datatype(datatype),
      value(datatype == DataType::string ? StateValue(std::string()) : StateValue(0LL)),
      service(std::move(service)) {}

void StateVariable::set_allowed_value_list(std::vector<std::string> values) {
  for (const auto& v : values) {
    // When "NOT_IMPLEMENTED" is among the allowed values, it becomes the variable's value.
    if (v == "NOT_IMPLEMENTED") value = v;
  }
  allowedValueList = std::move(values);
}

void StateVariable::set_allowed_value_range(long long min, long long max) {
  minimum = min;
  maximum = max;
}

std::mutex Service::registry_mutex;
std::map<std::string, std::shared_ptr<const Service>> Service::service_map;

Service::Service(std::string name, std::string ns, std::map<std::string, Action> actions)
    : name(std::move(name)), namespace_(std::move(ns)), actions(std::move(actions)) {}

// An unknown name returns a new Service that carries only its name and is not added to the
// registry; the lock is released before it is made.
std::shared_ptr<const Service> Service::get(const std::string& name) {
  {
    std::lock_guard lock(registry_mutex);
    auto it = service_map.find(name);
    if (it != service_map.end()) return it->second;
  }
  return std::make_shared<const Service>(name);
}

// The service is built outside the lock, and it replaces any earlier entry with the same name.
void Service::build(const std::string& name, const std::string& ns, std::map<std::string, Action> actions) {
  auto service = std::make_shared<const Service>(name, ns, std::move(actions));
  std::lock_guard lock(registry_mutex);
  service_map.insert_or_assign(name, std::move(service));
}

const std::map<std::string, std::vector<std::string>> SERVICE_STATE_OBSERVED = {
    {"AVTransport",
     {"TransportState", "TransportStatus", "CurrentMediaDuration", "CurrentTrackDuration", "CurrentTrack",
      "NumberOfTracks", "CurrentTransportActions", "AVTransportURI", "AVTransportURIMetaData", "CurrentTrackURI",
      "CurrentTrackMetaData", "NextAVTransportURI", "NextAVTransportURIMetaData"}},
    {"RenderingControl", {"Volume", "Mute"}},
    {"ConnectionManager", {"A_ARG_TYPE_Direction", "SinkProtocolInfo", "CurrentConnectionIDs"}},
};

// Only AVTransport and RenderingControl names count; ConnectionManager's variables never do.
bool is_queued_variable(const std::string& name) {
  for (const char* service : {"AVTransport", "RenderingControl"}) {
    for (const auto& v : SERVICE_STATE_OBSERVED.at(service)) {
      if (v == name) return true;
    }
  }
  return false;
}

void build_action(StateList& state_list, const std::string& ns, const std::string& service, std::string_view xml) {
  auto doc = xml::parse(xml);
  xmlNode* root = xmlDocGetRootElement(doc.get());
  // Loaded into a copy first, so a description that fails half-way changes nothing.
  StateList loaded = state_list;
  for_each_element(root, "stateVariable", [&](xmlNode* n) { load_variable(loaded, service, n); });
  std::map<std::string, Action> actions;
  for_each_element(root, "action", [&](xmlNode* n) {
    Action action = load_action(service, n);
    actions.insert_or_assign(action.name, std::move(action));
  });
  state_list = std::move(loaded);
  // Registration comes after both passes, so a file that fails leaves the registry unchanged as
  // well as the state list.
  Service::build(service, ns, std::move(actions));
}

// "urn:schemas-upnp-org:service:AVTransport:1" gives "AVTransport", the field after the third
// colon; a type with fewer than three colons throws.
std::string service_name_of(std::string_view service_type) {
  size_t start = 0;
  for (int field = 0; field < 3; ++field) {
    start = service_type.find(':', start);
    if (start == std::string_view::npos) throw std::runtime_error("no service name in \"" + std::string(service_type) + "\"");
    ++start;
  }
  // With no colon after the name, the rest of the text is taken.
  return std::string(service_type.substr(start, service_type.find(':', start) - start));
}

// Services load in the order the device description lists them. The first failure throws with the
// file's path, and the services loaded before it stay in place.
void init_services(StateList& state_list, const std::filesystem::path& description) {
  auto doc = xml::parse_file(description.string());
  std::vector<std::string> types;
  find_service_types(xmlDocGetRootElement(doc.get()), types);
  for (const auto& type : types) {
    const std::string service = service_name_of(type);
    const auto path = XMLPath::BASE_PATH() / "xml" / (service + ".xml");
    try {
      build_action(state_list, type, service, Setting::load_xml(path));
    } catch (const std::exception& e) {
      throw std::runtime_error("cannot load " + path.string() + ": " + e.what());
    }
  }
}

}  // namespace protocol
