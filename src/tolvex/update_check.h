#pragma once
// The pieces of the update check: fetching the latest release's information, and judging its
// tag against the running program's version. The controller runs them on a thread of its own.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tolvex {

// The version in a release tag: its leftmost run of digits, dots and digits ("v1.10.2" gives
// "1.10"); none when the tag has no such run ("v7").
std::optional<std::string> release_version(std::string_view tag);

struct UpdateVerdict {
  std::string tag;  // the release's whole tag
  bool newer;       // the release is newer than the running program
};

// Reads `tag_name` from the release information `body` and compares its version with
// `program_version` as decimal numbers. Throws std::runtime_error with the reason.
UpdateVerdict judge_release(std::string_view body, std::string_view program_version);

// The body of an HTTP GET of `url` (http or https only, within `limit`, no proxy, at most
// 1 MiB). Throws std::runtime_error with the reason, also for an error status.
std::string fetch_release_info(const std::string& url, std::chrono::milliseconds limit = std::chrono::seconds(10));

// The release-information endpoint and the release page, fixed when the program is built.
const char* update_endpoint();
const char* release_page();

}  // namespace tolvex
