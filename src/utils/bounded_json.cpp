#include "utils/bounded_json.h"

#include <string>

namespace utils {

nlohmann::json parse_bounded_json(std::string_view text, int max_depth) {
  using json = nlohmann::json;
  // The parser itself keeps its nesting on the heap; the callback sees each array and object
  // open with the number of containers around it, and stops the parse there.
  const json::parser_callback_t refuse_deep = [max_depth](int depth, json::parse_event_t event, json&) {
    if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
        depth >= max_depth) {
      throw JsonTooDeep("JSON nested deeper than " + std::to_string(max_depth) + " levels");
    }
    return true;
  };
  return json::parse(text, refuse_deep);
}

}  // namespace utils
