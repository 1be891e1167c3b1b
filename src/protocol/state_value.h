#pragma once
// A state value as the protocol stores it: text, whole number, real number, boolean or
// absent, and the one text form it takes in SOAP answers and events.

#include <string>
#include <variant>

namespace protocol {

using StateValue = std::variant<std::monostate, std::string, long long, double, bool>;

// Booleans "1"/"0", real numbers in their shortest round-trip form with a fractional part
// ("1.0", "0.5"), absent as "".
std::string to_text(const StateValue& value);

// Whether a value counts as set: a true boolean, a non-zero number, a non-empty text.
bool truth(const StateValue& value);

}  // namespace protocol
