#pragma once
// GENA eventing as text, without sockets or settings: the property set and LastChange
// documents, the NOTIFY request, the SUBSCRIBE header rules and the callback-URL check.

#include "protocol/state_value.h"
#include "utils/address.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace protocol {

// Evented changes in delivery order: variable name and value.
using Changes = std::vector<std::pair<std::string, StateValue>>;

// One entry per variable, in the order of its first arrival, with the value of its last.
Changes coalesce(Changes queued);

// The NOTIFY body: per-variable properties for ConnectionManager, one LastChange otherwise.
std::string build_property_set(const std::string& service, const Changes& changes);
// The LastChange event document (always in the AVTransport metadata namespace).
std::string build_last_change(const Changes& changes);

// The callback's numeric host (with port) and the rest of the URL after it.
struct CallbackTarget {
  std::string host;
  std::string path;
};
CallbackTarget split_callback(std::string_view url);

// A numeric IPv4 address (host byte order) with its port, 80 when the text names none.
struct CallbackHost {
  std::uint32_t address = 0;
  int port = 80;
};
std::optional<CallbackHost> parse_callback_host(std::string_view host);

struct NotifyHeaders {
  std::string host;
  std::string path;
  std::string server;
  std::string sid;
  long long seq = 0;
  long long timeout = 0;
};
// The whole NOTIFY request, headers in their fixed order, then the body.
std::string build_notify_request(const NotifyHeaders& headers, const std::string& body);

// The "Second-N" duration of a TIMEOUT header ("Second-1800" when absent): the whole number
// after its last "-". Fails for anything else (Second-infinite).
long long subscribe_timeout(const std::optional<std::string>& header);

// The URL between the first "<" of a CALLBACK header and the next ">"; fails without one.
std::string callback_url(std::string_view header);

// Why a callback may not be used, or nothing when it may: an http URL of at most 256 bytes whose
// numeric host is the subscriber's own address, in a served subnet or on loopback, and not the
// device's own HTTP endpoint.
std::optional<std::string> refuse_callback(std::string_view url, const std::string& peer_address,
                                           const AddressSet& served, int own_port);

}  // namespace protocol
