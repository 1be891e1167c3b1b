#pragma once
// The SSDP wire format as this responder speaks it: reading a datagram into command, target and
// headers, deciding which advertisements a search asks for, and writing the three message kinds.

#include "utils/address.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ssdp {

inline constexpr const char* SSDP_ADDR = "239.255.255.250";
inline constexpr std::uint16_t SSDP_PORT = 1900;
inline constexpr const char* SERVER_ID = "SSDP Server";
inline constexpr const char* DEFAULT_CACHE_CONTROL = "max-age=1800";
// Datagrams are read into a buffer of this size; the rest of a longer one is lost.
inline constexpr std::size_t DATAGRAM_BUFFER = 1024;
// Answers wait at most this long whatever MX asks (UPnP 1.1 reads a larger MX as 5), so remote
// peers cannot park answers far in the future.
inline constexpr int MX_LIMIT = 5;

// One advertisement; its fields appear in this order in every message.
struct Advertisement {
  std::string usn;
  std::string location;  // may hold "{}", filled with the address the message leaves from
  std::string st;
  std::string ext;
  std::string server;
  std::string cache_control;
  bool operator==(const Advertisement&) const = default;
};

struct Endpoint {
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const Endpoint&) const = default;
};

// ('10.0.0.2', 1900), the form the log lines give an address and port in.
std::string describe(const Endpoint& endpoint);

enum class ParseStatus {
  ok,
  empty,      // nothing before the blank line: ignored silently (the wake-up datagram)
  bad_utf8,
  malformed,  // a first line of fewer than two fields, or a header line without ':'
};

struct Datagram {
  std::string command;
  std::string target;
  std::map<std::string, std::string> headers;  // names lower-cased; the last repeat wins
};

struct ParseResult {
  ParseStatus status = ParseStatus::ok;
  Datagram datagram;
  std::string error;  // why the datagram was rejected
};

ParseResult parse_datagram(std::string_view bytes);


// MX as a whole number of seconds of 0 or more, blanks around it allowed, cut to MX_LIMIT;
// nothing when it is missing or no such number.
std::optional<int> parse_mx(const std::optional<std::string>& mx);

// The advertisements a search for `st` answers, in registration order.
std::vector<Advertisement> match_search(std::string_view st, const std::vector<Advertisement>& known);

// The first served address on the asker's subnet, if any.
std::optional<std::string> choose_interface(const std::vector<AddressPair>& ip_list, std::string_view host);

// One answer to a search: the text to send to `destination` after 0..mx seconds.
struct SearchAnswer {
  std::string usn;
  std::string text;
  Endpoint destination;
  int mx = 0;
};

// What a datagram calls for.
struct Reaction {
  enum class Kind {
    ignore,          // empty, or another device's NOTIFY *
    bad_utf8,
    malformed,
    unknown_command,
    search_without_st,
    search_bad_mx,   // it matched advertisements but has no usable MX: nothing is answered
    search,          // `answers` may still be empty: nothing matched, or no subnet is shared
  };
  Kind kind = Kind::ignore;
  Datagram datagram;
  std::string error;
  std::vector<SearchAnswer> answers;
};

// The datagram handler's decision for `bytes` from `from`: search answers go out for each
// advertisement matching ST, in registration order, with "{}" filled by the served address on
// the asker's subnet.
Reaction react(std::string_view bytes, const Endpoint& from, const std::vector<Advertisement>& known,
               const std::vector<AddressPair>& ip_list, std::string_view date);

// An RFC 1123 date in GMT, such as "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date(std::chrono::system_clock::time_point when);

std::string search_answer(const Advertisement& ad, std::string_view date);
std::string alive_notification(const Advertisement& ad);
std::string byebye_notification(const Advertisement& ad);

// Every "{}" in `text` replaced by `address`.
std::string fill_address(std::string_view text, std::string_view address);

}  // namespace ssdp
