// A renderer plugin for the plugin-manager tests; each instance made is announced on the bus
// ("fixture_made"), so tests can tell when the program makes one.

#include <tolvex/plugin.h>

#include "bus/service_bus.h"

class FixtureRenderer : public renderer::Renderer {
 public:
  FixtureRenderer() { bus::global().publish("fixture_made", bus::args(std::string("FixtureRenderer"))); }
  void set_media_url(const std::string& url, const std::string&) override {
    bus::global().publish("fixture_command", bus::args("set_media_url " + url));
  }
};

TOLVEX_PLUGIN_CLASS(FixtureRenderer)
