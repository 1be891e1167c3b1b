/*
 * Holds two visitors over StateValue: to_text gives each alternative its single wire text, and
 * truth tells whether a value counts as set.
 */
#include "protocol/state_value.h"

#include <charconv>
#include <cmath>

namespace protocol {

std::string to_text(const StateValue& value) {
  struct Visitor {
    std::string operator()(std::monostate) const { return ""; }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(long long n) const { return std::to_string(n); }
    std::string operator()(bool b) const { return b ? "1" : "0"; }
    std::string operator()(double d) const {
      if (std::isnan(d)) return "nan";
      if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
      char buffer[64];
      auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), d);
      std::string text(buffer, end);
      // Shortest round-trip output drops a whole number's fraction: 2.0 prints "2" and becomes
      // "2.0", while "0.5" and "1e+20" are kept as they are.
      if (text.find_first_of(".en") == std::string::npos) text += ".0";
      return text;
    }
  };
  return std::visit(Visitor{}, value);
}

bool truth(const StateValue& value) {
  struct Visitor {
    bool operator()(std::monostate) const { return false; }
    // Any non-empty text counts as set, even "0" or "false".
    bool operator()(const std::string& s) const { return !s.empty(); }
    bool operator()(long long n) const { return n != 0; }
    bool operator()(bool b) const { return b; }
    bool operator()(double d) const { return d != 0.0; }
  };
  return std::visit(Visitor{}, value);
}

}  // namespace protocol
