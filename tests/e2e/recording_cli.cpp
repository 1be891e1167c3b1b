// tolvex-cli with a recording renderer instead of mpv: each media command the protocol sends
// is appended as a line to the file named by TOLVEX_RECORD_FILE.

#include "app/entry.h"
#include "support/recording_renderer.h"
#include "tolvex_protocol/dlna/dlna_protocol.h"

#include <cstdlib>
#include <memory>

int main() {
  const char* record = std::getenv("TOLVEX_RECORD_FILE");
  cli(std::make_shared<tests::RecordingRenderer>(record ? record : ""), std::make_shared<protocol::DLNAProtocol>());
  return 0;
}
