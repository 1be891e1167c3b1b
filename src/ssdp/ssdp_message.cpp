/*
 * Reads a datagram into its command, target and lower-cased headers, then react() decides what it
 * calls for: which advertisements an M-SEARCH's ST matches, its MX cut to MX_LIMIT, and the served
 * address on the asker's subnet. The answer, alive and byebye texts are joined in a fixed field
 * order and end in a blank line, and any "{}" in them is filled later by fill_address.
 */
#include "ssdp/ssdp_message.h"

#include "utils/text.h"

#include <arpa/inet.h>

#include <array>
#include <ctime>

namespace ssdp {
namespace {

constexpr std::string_view BLANKS = " \t\n\r\v\f";

// Cuts at every occurrence of `separator` and keeps empty pieces, so n separators give n + 1
// parts: "a{}b{}" split on "{}" gives "a", "b" and "". The views point into `text`, which must
// outlive them.
std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> parts;
  std::size_t from = 0;
  while (true) {
    const auto at = text.find(separator, from);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(from));
      return parts;
    }
    parts.push_back(text.substr(from, at - from));
    from = at + separator.size();
  }
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The address comes back in host byte order, and text that inet_pton does not read as IPv4 gives
// nothing.
std::optional<std::uint32_t> ipv4(std::string_view text) {
  in_addr address{};
  if (::inet_pton(AF_INET, std::string(text).c_str(), &address) != 1) return std::nullopt;
  return ntohl(address.s_addr);
}

// HOST is always the multicast group and port, NT carries the advertisement's st, and LOCATION
// keeps any "{}" for each sender to fill.
std::string notification(const Advertisement& ad, std::string_view nts) {
  std::string text = "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n";
  text += "NTS: ";
  text += nts;
  text += "\r\nUSN: " + ad.usn + "\r\nLOCATION: " + ad.location + "\r\nEXT: " + ad.ext +
          "\r\nSERVER: " + ad.server + "\r\nCACHE-CONTROL: " + ad.cache_control + "\r\nNT: " + ad.st +
          "\r\n\r\n";
  return text;
}

}  // namespace

std::string describe(const Endpoint& endpoint) {
  return "('" + endpoint.host + "', " + std::to_string(endpoint.port) + ")";
}


ParseResult parse_datagram(std::string_view bytes) {
  ParseResult result;
  if (!utils::is_valid_utf8(bytes)) {
    result.status = ParseStatus::bad_utf8;
    result.error = "datagram is not valid UTF-8";
    return result;
  }
  const std::string_view head = bytes.substr(0, bytes.find("\r\n\r\n"));
  if (head.empty()) {
    result.status = ParseStatus::empty;
    return result;
  }
  const auto lines = split(head, "\r\n");
  // The first line is split on single spaces, so "M-SEARCH * HTTP/1.1" gives the command
  // "M-SEARCH" and the target "*"; fields past the second are not kept.
  const auto fields = split(lines.front(), " ");
  if (fields.size() < 2) {
    result.status = ParseStatus::malformed;
    result.error = "malformed first line: " + std::string(lines.front());
    return result;
  }
  result.datagram.command = fields[0];
  result.datagram.target = fields[1];
  for (std::size_t n = 1; n < lines.size(); ++n) {
    std::string line(lines[n]);
    // Only the first ": " loses its space, so "MX:  3" becomes "MX: 3" with the value " 3", which
    // parse_mx then trims.
    if (const auto blank = line.find(": "); blank != std::string::npos) line.erase(blank + 1, 1);
    if (line.empty()) continue;
    const auto colon = line.find(':');
    if (colon == std::string::npos) {
      result.status = ParseStatus::malformed;
      result.error = "malformed header line: " + line;
      return result;
    }
    // The name is everything before the first colon, so "ST: urn:x:1" gives "st" with the value
    // "urn:x:1".
    result.datagram.headers[lower(std::string_view(line).substr(0, colon))] = line.substr(colon + 1);
  }
  return result;
}

std::optional<int> parse_mx(const std::optional<std::string>& mx) {
  if (!mx) return std::nullopt;
  std::string_view text = *mx;
  const auto first = text.find_first_not_of(BLANKS);
  if (first == std::string_view::npos) return std::nullopt;
  text = text.substr(first, text.find_last_not_of(BLANKS) - first + 1);
  bool negative = false;
  // A sign is allowed, but a minus passes only for zero: "-0" gives 0 and "-3" gives nothing.
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  int value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Clamping during accumulation keeps the int from overflowing on long digit strings: "12" goes
    // to 1, then min(12, 6) = 6, and the return cuts that to 5.
    value = std::min(value * 10 + (c - '0'), MX_LIMIT + 1);
  }
  if (negative && value != 0) return std::nullopt;
  return std::min(value, MX_LIMIT);
}

std::vector<Advertisement> match_search(std::string_view st, const std::vector<Advertisement>& known) {
  std::vector<Advertisement> matched;
  for (const auto& ad : known) {
    // "ssdp:all" matches every advertisement; any other ST must equal an advertisement's st
    // exactly, case included.
    if (st == "ssdp:all" || ad.st == st) matched.push_back(ad);
  }
  return matched;
}

std::optional<std::string> choose_interface(const std::vector<AddressPair>& ip_list, std::string_view host) {
  const auto asker = ipv4(host);
  if (!asker) return std::nullopt;
  for (const auto& pair : ip_list) {
    const auto address = ipv4(pair.address);
    const auto netmask = ipv4(pair.netmask);
    if (address && netmask && (*address & *netmask) == (*asker & *netmask)) return pair.address;
  }
  return std::nullopt;
}

Reaction react(std::string_view bytes, const Endpoint& from, const std::vector<Advertisement>& known,
               const std::vector<AddressPair>& ip_list, std::string_view date) {
  Reaction reaction;
  ParseResult parsed = parse_datagram(bytes);
  // The error and the datagram are moved out before the status is checked, so every rejected kind
  // still carries them for logging.
  reaction.error = std::move(parsed.error);
  reaction.datagram = std::move(parsed.datagram);
  switch (parsed.status) {
    case ParseStatus::empty:
      return reaction;
    case ParseStatus::bad_utf8:
      reaction.kind = Reaction::Kind::bad_utf8;
      return reaction;
    case ParseStatus::malformed:
      reaction.kind = Reaction::Kind::malformed;
      return reaction;
    case ParseStatus::ok:
      break;
  }
  const Datagram& datagram = reaction.datagram;
  if (datagram.command == "NOTIFY" && datagram.target == "*") return reaction;
  if (datagram.command != "M-SEARCH" || datagram.target != "*") {
    reaction.kind = Reaction::Kind::unknown_command;
    return reaction;
  }
  const auto st = datagram.headers.find("st");
  if (st == datagram.headers.end()) {
    reaction.kind = Reaction::Kind::search_without_st;
    return reaction;
  }
  const auto matched = match_search(st->second, known);
  const auto mx_header = datagram.headers.find("mx");
  const auto mx =
      parse_mx(mx_header == datagram.headers.end() ? std::nullopt : std::optional<std::string>(mx_header->second));
  // MX is checked only when something matched, so a search that matches nothing stays Kind::search
  // with no answers, whatever its MX. This check is also what keeps *mx below from being read
  // while mx is empty.
  if (!matched.empty() && !mx) {
    reaction.kind = Reaction::Kind::search_bad_mx;
    reaction.error = mx_header == datagram.headers.end() ? "no MX" : "MX " + mx_header->second;
    return reaction;
  }
  reaction.kind = Reaction::Kind::search;
  const auto address = choose_interface(ip_list, from.host);
  if (!address) return reaction;
  for (const auto& ad : matched) {
    // The chosen interface address fills "{}" here, so the text is final when the server queues
    // it.
    reaction.answers.push_back({ad.usn, fill_address(search_answer(ad, date), *address), from, *mx});
  }
  return reaction;
}

std::string http_date(std::chrono::system_clock::time_point when) {
  static constexpr std::array<const char*, 7> days = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char text[40];
  std::snprintf(text, sizeof(text), "%s, %02d %s %04d %02d:%02d:%02d GMT", days[utc.tm_wday], utc.tm_mday,
                months[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return text;
}

std::string search_answer(const Advertisement& ad, std::string_view date) {
  std::string text = "HTTP/1.1 200 OK\r\nUSN: " + ad.usn + "\r\nLOCATION: " + ad.location + "\r\nST: " + ad.st +
                     "\r\nEXT: " + ad.ext + "\r\nSERVER: " + ad.server + "\r\nCACHE-CONTROL: " + ad.cache_control +
                     "\r\nDATE: ";
  text += date;
  text += "\r\n\r\n";
  return text;
}

std::string alive_notification(const Advertisement& ad) { return notification(ad, "ssdp:alive"); }

std::string byebye_notification(const Advertisement& ad) { return notification(ad, "ssdp:byebye"); }

std::string fill_address(std::string_view text, std::string_view address) {
  std::string out;
  const auto parts = split(text, "{}");
  for (std::size_t n = 0; n < parts.size(); ++n) {
    if (n > 0) out += address;
    out += parts[n];
  }
  return out;
}

}  // namespace ssdp
