#include "tolvex/plugin_metadata.h"

#include <algorithm>
#include <unordered_map>

namespace tolvex {
namespace {

// The first `what` at or after a position, remembered: the positions asked for never go back,
// so each stretch of the text is searched once however many candidate tags a line holds (a
// plugin file is megabytes of bytes that may repeat "<tolvex" without a line break).
class NextOccurrence {
 public:
  NextOccurrence(std::string_view text, std::string_view what) : text_(text), what_(what) {}

  size_t at_or_after(size_t from) {
    if (!searched_ || (found_ != std::string_view::npos && found_ < from)) {
      found_ = text_.find(what_, from);
      searched_ = true;
    }
    return found_;
  }

 private:
  std::string_view text_;
  std::string_view what_;
  bool searched_ = false;
  size_t found_ = std::string_view::npos;
};

}  // namespace

PluginTags collect_tags(std::string_view text) {
  static constexpr std::string_view open = "<tolvex";
  static constexpr std::string_view close = "</tolvex";
  NextOccurrence next_line_end(text, "\n");
  NextOccurrence next_gt(text, ">");
  NextOccurrence next_close(text, close);
  PluginTags tags;
  std::unordered_map<std::string, size_t> index;  // key -> its place in tags
  size_t pos = 0;
  while ((pos = text.find(open, pos)) != std::string_view::npos) {
    const size_t start = pos;
    pos = start + 1;  // a failed candidate is skipped by one byte, as a pattern search does
    const size_t key_start = start + open.size() + 1;
    if (key_start > text.size() || text[start + open.size()] == '\n') continue;
    const size_t line_end = std::min(next_line_end.at_or_after(key_start), text.size());
    const size_t gt = next_gt.at_or_after(key_start);
    if (gt == std::string_view::npos || gt >= line_end || gt == key_start) continue;
    const size_t value_end = next_close.at_or_after(gt + 1);
    if (value_end == std::string_view::npos || value_end > line_end) continue;
    std::string key(text.substr(key_start, gt - key_start));
    std::string value(text.substr(gt + 1, value_end - gt - 1));
    if (const auto known = index.find(key); known != index.end()) {
      tags[known->second].second = std::move(value);
    } else {
      index.emplace(key, tags.size());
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
