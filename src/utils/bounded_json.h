#pragma once
// JSON from outside the program (the settings file and page, the player) read with a cap on
// nesting, so that nothing that later walks the document recursively can exhaust the stack.

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string_view>

namespace utils {

// Arrays and objects nested deeper than this are refused; real settings and player messages
// nest three or four levels.
inline constexpr int kMaxJsonDepth = 64;

class JsonTooDeep : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The document in `text`. Throws nlohmann::json::exception when it is not JSON and JsonTooDeep,
// before anything deeper is built, when it nests more than `max_depth` arrays and objects.
nlohmann::json parse_bounded_json(std::string_view text, int max_depth = kMaxJsonDepth);

}  // namespace utils
