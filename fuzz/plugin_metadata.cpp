// The bytes of a plugin file as the plugin manager reads them before it opens the library: the
// metadata tags found in them, each value checked as UTF-8 and printed as a loader line.

#include "fuzz_support.h"
#include "tolvex/plugin_metadata.h"
#include "utils/text.h"

#include <set>
#include <string>

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::bytes(data, size);
  const auto tags = tolvex::collect_tags(text);
  std::set<std::string> keys;
  for (const auto& [key, value] : tags) {
    // A tag stands on one line and its key ends at the first ">": anything else was misread.
    if (key.empty() || key.find_first_of(">\n") != std::string::npos) __builtin_trap();
    if (value.find('\n') != std::string::npos || value.find("</tolvex") != std::string::npos) __builtin_trap();
    if (!keys.insert(key).second) __builtin_trap();  // a repeated key replaces, never adds
    if (text.find(key + ">" + value + "</tolvex") == std::string_view::npos) __builtin_trap();
    if (tolvex::find_tag(tags, key) != &value) __builtin_trap();
    if (utils::is_valid_utf8(value)) tolvex::tag_line(key, value);
  }
  return 0;
}
