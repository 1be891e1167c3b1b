/*
 * Turns GENA eventing into text and checks what a SUBSCRIBE brings, with no sockets involved.
 * Queued changes are merged by coalesce, wrapped by build_property_set (which nests
 * build_last_change for every service but ConnectionManager) and framed by build_notify_request,
 * which takes its Host and path from split_callback. subscribe_timeout, callback_url and
 * refuse_callback read and vet the SUBSCRIBE headers, and parse_callback_host backs the
 * numeric-host rule of the callback check.
 */
#include "tolvex_protocol/dlna/event_codec.h"

#include "tolvex_protocol/dlna/safe_xml.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>
#include <stdexcept>

namespace protocol {
namespace {

// libxml2 takes xmlChar pointers, so these only reinterpret; the std::string overload's pointer
// lives only as long as that string.
const xmlChar* x(const char* text) { return reinterpret_cast<const xmlChar*>(text); }
const xmlChar* x(const std::string& text) { return x(text.c_str()); }

constexpr const char* EVENT_NS = "urn:schemas-upnp-org:event-1-0";
constexpr const char* AVT_METADATA_NS = "urn:schemas-upnp-org:metadata-1-0/AVT/";

// Characters a numeric IPv4 host and its port may hold; any other character ends the host part.
bool is_host_char(char c) { return (c >= '0' && c <= '9') || c == '.' || c == ':'; }

// A non-negative decimal that fills all of `text`: "80" gives 80, while "", "8x", "-1", "+1" and
// values past long long give nothing.
std::optional<long long> parse_whole(std::string_view text) {
  long long n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n < 0) return std::nullopt;
  return n;
}

std::optional<uint32_t> parse_ipv4(const std::string& text) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
  // inet_pton writes network byte order; ntohl gives host order, the order the masks are compared
  // in.
  return ntohl(a.s_addr);
}

}  // namespace

std::optional<CallbackHost> parse_callback_host(std::string_view host) {
  CallbackHost endpoint;
  std::string address(host);
  if (auto colon = host.find(':'); colon != std::string_view::npos) {
    auto port = parse_whole(host.substr(colon + 1));
    if (!port || *port < 1 || *port > 65535) return std::nullopt;
    endpoint.port = static_cast<int>(*port);
    address = std::string(host.substr(0, colon));
  }
  const auto ip = parse_ipv4(address);
  if (!ip) return std::nullopt;
  endpoint.address = *ip;
  return endpoint;
}

// Example: (A,1),(B,2),(A,3) becomes (A,3),(B,2); `place` maps each name to its index in
// `changes`.
Changes coalesce(Changes queued) {
  Changes changes;
  std::map<std::string, size_t> place;
  for (auto& [name, value] : queued) {
    auto [it, fresh] = place.emplace(name, changes.size());
    if (fresh) {
      changes.emplace_back(name, std::move(value));
    } else {
      changes[it->second].second = std::move(value);
    }
  }
  return changes;
}

std::string build_last_change(const Changes& changes) {
  auto doc = xml::new_document();
  xmlNode* event = xmlNewDocNode(doc.get(), nullptr, x("Event"), nullptr);
  xmlDocSetRootElement(doc.get(), event);
  // A default namespace with no prefix, which each child below is also put in.
  xmlNs* ns = xmlNewNs(event, x(AVT_METADATA_NS), nullptr);
  xmlSetNs(event, ns);
  xmlNode* instance = xml::append(event, "InstanceID");
  xmlSetNs(instance, ns);
  // Only instance 0 is reported.
  xmlSetProp(instance, x("val"), x("0"));
  for (const auto& [name, value] : changes) {
    xmlNode* variable = xml::append(instance, name);
    xmlSetNs(variable, ns);
    xmlSetProp(variable, x("val"), x(to_text(value)));
  }
  return xml::serialize(event);
}

std::string build_property_set(const std::string& service, const Changes& changes) {
  auto doc = xml::new_document();
  xmlNode* root = xmlNewDocNode(doc.get(), nullptr, x("propertyset"), nullptr);
  xmlDocSetRootElement(doc.get(), root);
  xmlNs* e = xmlNewNs(root, x(EVENT_NS), x("e"));
  xmlSetNs(root, e);
  auto add_property = [&](const std::string& name, const std::string& text) {
    xmlNode* property = xml::append(root, "property");
    xmlSetNs(property, e);
    xmlNode* variable = xml::append(property, name);
    // An empty value leaves the element empty. The LastChange document goes in as text, so
    // serialising escapes its markup.
    if (!text.empty()) xmlNodeAddContent(variable, x(text));
  };
  if (service == "ConnectionManager") {
    for (const auto& [name, value] : changes) add_property(name, to_text(value));
  } else {
    add_property("LastChange", build_last_change(changes));
  }
  return xml::serialize(root);
}

CallbackTarget split_callback(std::string_view url) {
  const auto slashes = url.find("//");
  const size_t start = slashes == std::string_view::npos ? url.size() : slashes + 2;
  size_t end = start;
  while (end < url.size() && is_host_char(url[end])) ++end;
  return {std::string(url.substr(start, end - start)), std::string(url.substr(end))};
}

std::string build_notify_request(const NotifyHeaders& h, const std::string& body) {
  std::string request;
  // An empty path is sent as "/".
  request += "NOTIFY " + (h.path.empty() ? std::string("/") : h.path) + " HTTP/1.1\r\n";
  request += "Host: " + h.host + "\r\n";
  request += "Accept-Encoding: identity\r\n";
  request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += "NT: upnp:event\r\n";
  request += "NTS: upnp:propchange\r\n";
  request += "CONTENT-TYPE: text/xml; charset=\"utf-8\"\r\n";
  request += "SERVER: " + h.server + "\r\n";
  request += "SID: " + h.sid + "\r\n";
  request += "SEQ: " + std::to_string(h.seq) + "\r\n";
  request += "TIMEOUT: Second-" + std::to_string(h.timeout) + "\r\n";
  request += "\r\n";
  request += body;
  return request;
}

long long subscribe_timeout(const std::optional<std::string>& header) {
  const std::string text = header.value_or("Second-1800");
  const auto dash = text.rfind('-');
  // "Second-300" gives 300; text without a dash is read whole, so "600" gives 600.
  const auto seconds = parse_whole(dash == std::string::npos ? std::string_view(text) : std::string_view(text).substr(dash + 1));
  if (!seconds) throw std::invalid_argument("TIMEOUT \"" + text + "\" holds no whole number of seconds");
  return *seconds;
}

std::string callback_url(std::string_view header) {
  const auto open = header.find('<');
  const auto close = open == std::string_view::npos ? open : header.find('>', open + 1);
  if (close == std::string_view::npos) throw std::invalid_argument("CALLBACK without a bracketed URL");
  return std::string(header.substr(open + 1, close - open - 1));
}

std::optional<std::string> refuse_callback(std::string_view url, const std::string& peer_address,
                                           const AddressSet& served, int own_port) {
  if (url.size() > 256) return "callback URL longer than 256 bytes";
  constexpr std::string_view scheme = "http://";
  if (url.size() < scheme.size() ||
      !std::equal(scheme.begin(), scheme.end(), url.begin(), [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); })) {
    return "callback is not an http URL";
  }
  const auto rest = url.substr(scheme.size());
  const auto authority = rest.substr(0, rest.find_first_of("/?#"));
  const auto endpoint = parse_callback_host(authority);
  if (!endpoint) return "callback host is not a numeric IPv4 address";
  const uint32_t ip = endpoint->address;
  // Any 127.x.x.x counts both as an own address and as inside a served subnet.
  const bool loopback = (ip >> 24) == 127;
  bool own_address = loopback;
  bool in_subnet = loopback;
  for (const auto& pair : served) {
    const auto address = parse_ipv4(pair.address);
    const auto mask = parse_ipv4(pair.netmask);
    // Served entries whose address or mask does not parse are skipped rather than failing the
    // check.
    if (!address || !mask) continue;
    own_address = own_address || *address == ip;
    in_subnet = in_subnet || (*address & *mask) == (ip & *mask);
  }
  // An own address on another port is accepted; only the device's own port is refused.
  if (own_address && endpoint->port == own_port) return "callback is the device's own HTTP endpoint";
  const auto peer = parse_ipv4(peer_address);
  // A host outside every subnet still passes when it is the peer of the connection.
  if (!in_subnet && !(peer && *peer == ip)) return "callback host lies outside the served subnets";
  return std::nullopt;
}

}  // namespace protocol
