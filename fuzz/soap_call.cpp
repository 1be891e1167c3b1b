// The body of a SOAP control request as the protocol's call() receives it: decoded into action,
// service and arguments, and the arguments sent back in an answer envelope.

#include "fuzz_support.h"
#include "tolvex_protocol/dlna/soap.h"

#include <exception>

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  protocol::soap::ControlRequest request;
  try {
    request = protocol::soap::decode(fuzz::bytes(data, size));
  } catch (const std::exception&) {
    return 0;
  }
  protocol::soap::Results results;
  for (const auto& [name, value] : request.params) results.emplace_back(name, value);
  try {
    protocol::soap::build_answer(request.action, "urn:schemas-upnp-org:service:" + request.service + ":1", results);
  } catch (const std::exception&) {
  }
  return 0;
}
