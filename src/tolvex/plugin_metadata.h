#pragma once
// The metadata block of a plugin file: `<tolvex.KEY>VALUE</tolvex.KEY>` tags found in the file's
// bytes without running any of its code, and the lines the loader prints about them.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvex {

// Tags in the order their keys first appear; a key found again keeps its place and takes the
// later value.
using PluginTags = std::vector<std::pair<std::string, std::string>>;

// Every tag that stands on one line: "<tolvex", any one character, the key up to the first
// ">", the value up to the next "</tolvex" on that line; scanned from the start without
// overlaps. Values are kept exactly as found.
PluginTags collect_tags(std::string_view text);

// The value of `key`, or nullptr.
const std::string* find_tag(const PluginTags& tags, std::string_view key);

// "KEY       : VALUE", the key left-justified in ten characters.
std::string tag_line(const std::string& key, const std::string& value);

}  // namespace tolvex
