// SSDP datagrams as the responder's receive loop hands them to the datagram handler: at most
// one receive buffer of bytes from an asker on a served subnet, against the six advertisements
// of a media renderer.

#include "fuzz_support.h"
#include "ssdp/ssdp_message.h"

#include <algorithm>

namespace {

const std::vector<ssdp::Advertisement> kKnown = [] {
  const std::string uuid = "uuid:5b1f3e6c-0000-4000-8000-000000000001";
  const std::string location = "http://{}:49152/description.xml";
  std::vector<ssdp::Advertisement> known;
  const std::string targets[] = {"upnp:rootdevice", uuid, "urn:schemas-upnp-org:device:MediaRenderer:1",
                                 "urn:schemas-upnp-org:service:AVTransport:1",
                                 "urn:schemas-upnp-org:service:RenderingControl:1",
                                 "urn:schemas-upnp-org:service:ConnectionManager:1"};
  for (const auto& st : targets) {
    known.push_back({st == uuid ? uuid : uuid + "::" + st, location, st, "", "Linux/6.1 UPnP/1.0 Tolvex/0.1",
                     ssdp::DEFAULT_CACHE_CONTROL});
  }
  return known;
}();

const std::vector<AddressPair> kServed = {{"10.77.0.1", "255.255.255.0"}, {"192.168.1.5", "255.255.0.0"}};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto datagram = fuzz::bytes(data, std::min(size, ssdp::DATAGRAM_BUFFER));
  const auto reaction = ssdp::react(datagram, {"10.77.0.2", 1900}, kKnown, kServed, "Sun, 06 Nov 1994 08:49:37 GMT");
  for (const auto& answer : reaction.answers) {
    if (answer.mx < 0 || answer.mx > ssdp::MX_LIMIT) __builtin_trap();  // answers wait at most MX_LIMIT
  }
  return 0;
}
