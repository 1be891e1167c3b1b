/*
 * Implements the bus helpers: single-answer lookups, display names derived from type names, and
 * error reports that go both to the log and to an "Error" notification on app_notify.
 */
#include "bus/bus_helpers.h"

#include <cctype>

std::any bus_publish(const std::string& channel, std::any fallback) {
  auto results = bus::global().publish(channel);
  // When several subscribers answer, the last one in calling order wins.
  return results.empty() ? fallback : results.back();
}

std::string format_class_name(std::string_view class_name) {
  std::string out;
  for (size_t i = 0; i < class_name.size(); ++i) {
    const char c = class_name[i];
    const bool upper = c >= 'A' && c <= 'Z';
    const bool next_lower = i + 1 < class_name.size() && class_name[i + 1] >= 'a' && class_name[i + 1] <= 'z';
    // For "MPVRenderer", 'P' and 'V' are followed by capitals and get no blank, while 'R' (index
    // 3, followed by 'e') does, giving "MPV Renderer".
    if (i > 0 && upper && next_lower) out += ' ';
    out += c;
  }
  return out;
}

std::string format_class_name(const std::type_info& type) {
  std::string name = bus::type_name(type);
  // Only the last namespace component is kept: "bus::ServiceBus" becomes "ServiceBus", then
  // "Service Bus".
  if (const auto colon = name.rfind("::"); colon != std::string::npos) name = name.substr(colon + 2);
  return format_class_name(std::string_view(name));
}

void report_error(const std::string& failure, const std::optional<std::string>& message) {
  auto log = logging::get("Utils");
  log->error("{}", failure);
  if (message) log->error("{}", *message);
  // The notification shows the caller's message when one is given, else the failure text.
  bus::global().publish("app_notify", bus::args(std::string("Error"), message.value_or(failure)));
}
