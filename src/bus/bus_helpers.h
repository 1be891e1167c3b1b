#pragma once
// Small helpers over the bus: take one answer of a channel, turn a failure into a log entry
// and an "Error" notification, and a class's display name.

#include "bus/service_bus.h"
#include "log/log.h"

#include <optional>
#include <string>
#include <type_traits>
#include <typeinfo>

// Publishes with no arguments and returns the last result, or `fallback` when nobody answered.
std::any bus_publish(const std::string& channel, std::any fallback = {});

// "MPVRenderer" gives "MPV Renderer": a blank before each capital that follows another letter
// and is followed by a lower-case letter.
std::string format_class_name(std::string_view class_name);
std::string format_class_name(const std::type_info& type);
template <class T>
std::string format_class_name(const T& object) {
  return format_class_name(typeid(object));
}

void report_error(const std::string& failure, const std::optional<std::string>& message);

// Calls op; a failure is logged, published on app_notify as "Error" and goes no further:
// the result is then empty (for an operation without a result, false).
template <class F>
auto notify_error(F&& op, const std::optional<std::string>& message = std::nullopt) {
  using R = std::invoke_result_t<F>;
  try {
    if constexpr (std::is_void_v<R>) {
      op();
      return true;
    } else {
      return std::optional<R>(op());
    }
  } catch (const std::exception& e) {
    report_error(e.what(), message);
  }
  if constexpr (std::is_void_v<R>) {
    return false;
  } else {
    return std::optional<R>();
  }
}
