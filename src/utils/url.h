#pragma once
// What a URL from the network may name: its scheme read the one way every check uses, and the
// schemes a control point's media URL may have.

#include <optional>
#include <string>
#include <string_view>

namespace utils {

// The scheme of an absolute URL in lower case ("http" of "HTTP://host/a"), or nothing when the
// text does not begin with a scheme (a letter, then letters, digits, "+", "-" or ".") and "://".
std::optional<std::string> url_scheme(std::string_view url);

// Whether a media URL names a scheme a control point can mean: http, https, rtsp, rtmp or mms.
// Players also open local files and their own special protocols, which no peer may reach.
bool is_allowed_media_url(std::string_view url);

}  // namespace utils
