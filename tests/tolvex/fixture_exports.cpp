// Plugin libraries that break the rules one at a time, chosen by FIXTURE_* definitions: another
// ABI number, no factory, a factory that throws or makes nothing, a metadata tag split over two
// lines. Opening one touches the file named by TOLVEX_FIXTURE_LOADED, so a test can tell
// whether the program opened it at all.

#include <tolvex/plugin.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace {

class FixtureRenderer : public renderer::Renderer {};

__attribute__((constructor)) void announce_loading() {
  if (const char* marker = std::getenv("TOLVEX_FIXTURE_LOADED")) std::ofstream(marker, std::ios::app) << "loaded\n";
}

}  // namespace

TOLVEX_PLUGIN_EXPORT const int tolvex_plugin_abi = FIXTURE_ABI;

#if defined(FIXTURE_FACTORY_THROWS)
TOLVEX_PLUGIN_EXPORT tolvex_plugin_object tolvex_plugin_create(const char*) {
  throw std::runtime_error("the fixture cannot start");
}
#elif defined(FIXTURE_FACTORY_NULL)
TOLVEX_PLUGIN_EXPORT tolvex_plugin_object tolvex_plugin_create(const char*) { return {nullptr, nullptr}; }
#elif !defined(FIXTURE_NO_FACTORY)
TOLVEX_PLUGIN_EXPORT tolvex_plugin_object tolvex_plugin_create(const char* class_name) {
  return tolvex::create_plugin_object<FixtureRenderer>(class_name, "FixtureRenderer");
}
#endif

#if defined(FIXTURE_SPLIT_TITLE)
extern "C" __attribute__((used)) const char fixture_split_metadata[] =
    "\n<tolvex.title>Split\nTitle</tolvex.title>\n";
#endif
