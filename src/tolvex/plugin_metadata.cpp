#include "tolvex/plugin_metadata.h"

#include <algorithm>

namespace tolvex {

PluginTags collect_tags(std::string_view text) {
  static constexpr std::string_view open = "<tolvex";
  static constexpr std::string_view close = "</tolvex";
  PluginTags tags;
  size_t pos = 0;
  while ((pos = text.find(open, pos)) != std::string_view::npos) {
    const size_t start = pos;
    pos = start + 1;  // a failed candidate is skipped by one byte, as a pattern search does
    const size_t key_start = start + open.size() + 1;
    if (key_start > text.size() || text[start + open.size()] == '\n') continue;
    const size_t line_end = std::min(text.find('\n', key_start), text.size());
    const size_t gt = text.find('>', key_start);
    if (gt == std::string_view::npos || gt >= line_end || gt == key_start) continue;
    const size_t value_end = text.find(close, gt + 1);
    if (value_end == std::string_view::npos || value_end > line_end) continue;
    std::string key(text.substr(key_start, gt - key_start));
    std::string value(text.substr(gt + 1, value_end - gt - 1));
    auto known = std::find_if(tags.begin(), tags.end(), [&](const auto& tag) { return tag.first == key; });
    if (known != tags.end()) {
      known->second = std::move(value);
    } else {
      tags.emplace_back(std::move(key), std::move(value));
    }
    pos = value_end + close.size();
  }
  return tags;
}

const std::string* find_tag(const PluginTags& tags, std::string_view key) {
  auto it = std::find_if(tags.begin(), tags.end(), [&](const auto& tag) { return tag.first == key; });
  return it == tags.end() ? nullptr : &it->second;
}

std::string tag_line(const std::string& key, const std::string& value) {
  std::string line = key;
  if (line.size() < 10) line.resize(10, ' ');
  return line + ": " + value;
}

}  // namespace tolvex
