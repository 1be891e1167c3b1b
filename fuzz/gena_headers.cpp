// The headers of a GENA SUBSCRIBE as the event endpoint reads them. The input holds three
// fields separated by line feeds: TIMEOUT (missing when empty), CALLBACK and the subscriber's
// address. A callback that passes the check is split as a subscription does, and its NOTIFY
// request is built.

#include "fuzz_support.h"
#include "tolvex_protocol/dlna/event_codec.h"

#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace {

const AddressSet kServed = {{"10.77.0.1", "255.255.255.0"}};
constexpr int kOwnPort = 49152;

// `count` fields; the last takes the rest, missing ones are empty.
std::vector<std::string> fields(std::string_view input, std::size_t count) {
  std::vector<std::string> out;
  while (out.size() + 1 < count) {
    const auto lf = input.find('\n');
    if (lf == std::string_view::npos) break;
    out.emplace_back(input.substr(0, lf));
    input.remove_prefix(lf + 1);
  }
  out.emplace_back(input);
  out.resize(count);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto field = fields(fuzz::bytes(data, size), 3);
  const std::string& timeout_header = field[0];
  const std::string& callback_header = field[1];
  const std::string& peer = field[2];
  long long timeout = 0;
  std::string url;
  try {
    timeout = protocol::subscribe_timeout(timeout_header.empty() ? std::nullopt : std::optional(timeout_header));
    url = protocol::callback_url(callback_header);
  } catch (const std::exception&) {
    return 0;
  }
  if (protocol::refuse_callback(url, peer, kServed, kOwnPort)) return 0;
  const auto target = protocol::split_callback(url);
  protocol::parse_callback_host(target.host);
  protocol::build_notify_request({target.host, target.path, "Linux/6.1 UPnP/1.0 Tolvex/0.1",
                                  "uuid:5b1f3e6c-0000-4000-8000-000000000001", 0, timeout},
                                 "<e:propertyset/>");
  return 0;
}
