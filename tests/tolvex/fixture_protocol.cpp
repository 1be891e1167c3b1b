// A protocol plugin for the plugin-manager tests.

#include <tolvex/plugin.h>

#include "bus/service_bus.h"

class FixtureProtocol : public protocol::Protocol {
 public:
  FixtureProtocol() { bus::global().publish("fixture_made", bus::args(std::string("FixtureProtocol"))); }
};

TOLVEX_PLUGIN_CLASS(FixtureProtocol)
