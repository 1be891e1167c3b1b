/*
 * Fetches the latest release's information over HTTP and compares its tag with the program's
 * version. fetch_release_info sets tight limits on a curl handle (protocols, redirects, time,
 * proxy, size) and gathers the body through collect(). judge_release parses that body, takes its
 * tag_name, pulls the version out with release_version, and compares both versions as decimal
 * numbers.
 */
#include "tolvex/update_check.h"

#include "utils/bounded_json.h"
#include "utils/curl_library.h"
#include "utils/setting.h"

#include <fmt/format.h>

#include <charconv>
#include <memory>
#include <regex>
#include <stdexcept>
#include <system_error>

namespace tolvex {

namespace {

// A release answer is a few kilobytes; anything far larger is not one.
constexpr size_t kMaxBody = 1024 * 1024;
constexpr long kMaxRedirects = 3;

// The whole text must parse as a fixed-format decimal: "1.2" gives 1.2, while "1.2.3" throws
// because parsing stops at the second dot.
double as_number(std::string_view version, std::string_view what) {
  double value = 0;
  const auto* end = version.data() + version.size();
  const auto [ptr, ec] = std::from_chars(version.data(), end, value, std::chars_format::fixed);
  if (version.empty() || ec != std::errc() || ptr != end) {
    throw std::runtime_error(fmt::format("{} version is not a number: {}", what, version));
  }
  return value;
}

struct Body {
  std::string text;
  bool too_large = false;
};

// curl hands over size*count bytes at a time; returning fewer ends the transfer with a write
// error, and too_large lets the caller report the real reason.
size_t collect(char* data, size_t size, size_t count, void* user) {
  auto& body = *static_cast<Body*>(user);
  const size_t n = size * count;
  if (body.text.size() + n > kMaxBody) {
    body.too_large = true;
    return 0;  // ends the transfer
  }
  body.text.append(data, n);
  return n;
}

}  // namespace

std::optional<std::string> release_version(std::string_view tag) {
  static const std::regex run(R"(\d+\.*\d+)");
  std::match_results<std::string_view::const_iterator> match;
  if (!std::regex_search(tag.begin(), tag.end(), match, run)) return std::nullopt;
  return match.str();
}

UpdateVerdict judge_release(std::string_view body, std::string_view program_version) {
  nlohmann::json info;
  try {
    info = utils::parse_bounded_json(body);
  } catch (const std::exception& e) {
    throw std::runtime_error(fmt::format("the release information is not JSON: {}", e.what()));
  }
  // A body that parses but is not an object, or whose tag_name is missing or not a string, is
  // refused.
  if (!info.is_object() || !info.contains("tag_name") || !info["tag_name"].is_string()) {
    throw std::runtime_error("the release information has no tag_name");
  }
  const auto tag = info["tag_name"].get<std::string>();
  const auto version = release_version(tag);
  if (!version) throw std::runtime_error("the release tag holds no version: " + tag);
  // A program at "1.2" and the tag "v1.3" give 1.2 < 1.3, so the release is reported as newer.
  return {tag, as_number(program_version, "the program's") < as_number(*version, "the release's")};
}

std::string fetch_release_info(const std::string& url, std::chrono::milliseconds limit) {
  const auto& lib = utils::curl_library();
  // The handle is freed by its own cleanup function on every return and throw.
  std::unique_ptr<CURL, void (*)(CURL*)> curl(lib.easy_init(), lib.easy_cleanup);
  if (!curl) throw std::runtime_error("cannot start an HTTP request");
  Body body;
  // This starts empty, so a failure that leaves no detail falls back to easy_strerror.
  char error[CURL_ERROR_SIZE] = "";
  const auto agent = "Tolvex/" + Setting::get_version();
  CURL* c = curl.get();
  lib.easy_setopt(c, CURLOPT_URL, url.c_str());
  // Redirects are held to the same two protocols as the first request.
  lib.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  lib.easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  lib.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  lib.easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
  lib.easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  // "*" skips any proxy for every host.
  lib.easy_setopt(c, CURLOPT_NOPROXY, "*");
  // Stops curl from using signals, because the check runs on a worker thread.
  lib.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // This refuses an answer whose announced size is too large before it is read; collect() catches
  // bodies that announce no size.
  lib.easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxBody));
  lib.easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
  lib.easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  lib.easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  lib.easy_setopt(c, CURLOPT_WRITEDATA, &body);
  const CURLcode rc = lib.easy_perform(c);
  if (body.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    throw std::runtime_error(fmt::format("the answer of {} is larger than {} bytes", url, kMaxBody));
  }
  if (rc != CURLE_OK) {
    throw std::runtime_error(fmt::format("{}: {}", url, error[0] ? error : lib.easy_strerror(rc)));
  }
  long status = 0;
  lib.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // Any status other than 200 counts as a failure, even when the transfer itself succeeded.
  if (status != 200) throw std::runtime_error(fmt::format("{} answered with status {}", url, status));
  return std::move(body.text);
}

const char* update_endpoint() { return TOLVEX_UPDATE_ENDPOINT; }
const char* release_page() { return TOLVEX_RELEASE_PAGE; }

}  // namespace tolvex
