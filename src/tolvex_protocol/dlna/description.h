#pragma once
// The UPnP service description model: state variables, actions and their arguments as the
// service description files declare them, the process-wide service registry, and the
// variables whose changes are evented.

#include "protocol/state_value.h"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace protocol {

// The state variable data types a description may use; their texts are their names.
enum class DataType { boolean, i2, ui2, i4, ui4, string };

DataType to_data_type(std::string_view text);  // fails for any other text
std::string_view to_text(DataType type);

class StateVariable {
 public:
  StateVariable(std::string name, bool sendEvents, DataType datatype, std::string service);

  void set_value(StateValue value) { this->value = std::move(value); }
  // "NOT_IMPLEMENTED" among the values becomes the value.
  void set_allowed_value_list(std::vector<std::string> values);
  void set_allowed_value_range(long long minimum, long long maximum);

  std::string name;
  bool sendEvents;
  DataType datatype;
  std::optional<long long> minimum;
  std::optional<long long> maximum;
  std::optional<std::vector<std::string>> allowedValueList;
  StateValue value;
  std::string service;
};

struct Argument {
  std::string name;
  std::string state;  // the related state variable
  std::optional<std::string> value;
};

struct Action {
  std::string name;
  std::vector<Argument> input;
  std::vector<Argument> output;
};

class Service {
 public:
  explicit Service(std::string name, std::string ns = "", std::map<std::string, Action> actions = {});

  // The registered service of that name, shared as it is (every control request looks its
  // service up), or a new empty one (not registered).
  static std::shared_ptr<const Service> get(const std::string& name);
  // Registers the service under `name`, replacing any earlier one; services already handed out
  // stay as they were.
  static void build(const std::string& name, const std::string& ns, std::map<std::string, Action> actions);

  std::string name;
  std::string namespace_;
  std::map<std::string, Action> actions;

 private:
  static std::mutex registry_mutex;
  static std::map<std::string, std::shared_ptr<const Service>> service_map;
};

using StateList = std::map<std::string, StateVariable>;

// Per service, the evented variables in the order of a subscriber's first event.
extern const std::map<std::string, std::vector<std::string>> SERVICE_STATE_OBSERVED;

// Whether `name` is an evented variable of AVTransport or RenderingControl (the queued ones).
bool is_queued_variable(const std::string& name);

// Loads one service description (its XML text) into `state_list` and registers the service's
// actions under `service` with `ns`. Fails on anything the model cannot take.
void build_action(StateList& state_list, const std::string& ns, const std::string& service, std::string_view xml);

// Reads the device description template at `description` and, for each service type it names,
// that service's description from the resource directory.
void init_services(StateList& state_list, const std::filesystem::path& description);

// The fourth ":"-field of a service type ("urn:schemas-upnp-org:service:AVTransport:1" gives
// "AVTransport"); fails when there is none.
std::string service_name_of(std::string_view service_type);

}  // namespace protocol
