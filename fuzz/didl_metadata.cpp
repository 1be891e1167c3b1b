// DIDL-Lite metadata as SetAVTransportURI passes its CurrentURIMetaData argument on: parsed,
// searched for the dc:title and serialised again.

#include "fuzz_support.h"
#include "tolvex_protocol/dlna/soap.h"

#include <exception>

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    protocol::soap::read_metadata(fuzz::bytes(data, size));
  } catch (const std::exception&) {
  }
  return 0;
}
