#pragma once
// Starts and stops the current protocol with the service and puts it on the bus:
// get_protocol, set_protocol, reload_protocol and one channel per state setter.

#include "plugin/component_plugin.h"
#include "protocol/protocol.h"

class ProtocolPlugin : public ComponentPlugin<protocol::Protocol> {
 public:
  explicit ProtocolPlugin(std::shared_ptr<protocol::Protocol> protocol)
      : ComponentPlugin(std::move(protocol), "protocol", "ProtocolPlugin") {}

  std::shared_ptr<protocol::Protocol> get_protocol() const { return current(); }
  void set_protocol(std::shared_ptr<protocol::Protocol> protocol) { swap(std::move(protocol)); }
};
