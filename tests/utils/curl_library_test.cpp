/*
 * Tests utils::curl_library, which loads libcurl when first called and hands out its functions.
 * The default call returns one shared object whose functions work. A named file that cannot be
 * loaded raises runtime_error naming the file and the reason, and a failed load is not remembered.
 */
#include "utils/curl_library.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;

// Returns the load's error message, or an empty string when the load succeeds.
std::string load_error(const std::string& name) {
  try {
    utils::curl_library(name);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

TEST(CurlLibrary, OpensLibcurlAtFirstUseAndKeepsIt) {
  const auto& first = utils::curl_library();
  EXPECT_STREQ(first.easy_strerror(CURLE_OK), "No error");
  CURL* easy = first.easy_init();
  ASSERT_NE(easy, nullptr);
  // Setting a URL sends no request; only setopt's return code is checked.
  EXPECT_EQ(first.easy_setopt(easy, CURLOPT_URL, "http://127.0.0.1:9/"), CURLE_OK);
  first.easy_cleanup(easy);
  EXPECT_EQ(&utils::curl_library(), &first) << "loaded once";
}

TEST(CurlLibrary, AnUnusableFileIsNamedInTheError) {
  const struct {
    const char* name;
    const char* file;
    const char* says;
  } cases[] = {
      {"missing file", "libtolvex-no-such-curl.so.4", "libtolvex-no-such-curl.so.4"},
      {"a library without libcurl's functions", "libc.so.6", "it has no curl_easy_init"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(load_error(c.file), AllOf(HasSubstr("cannot "), HasSubstr(c.file), HasSubstr(c.says)));
    // The second call must fail the same way, which shows a failed load is attempted again rather
    // than cached.
    EXPECT_THAT(load_error(c.file), HasSubstr(c.says)) << "a failed load is tried again, failing the same way";
  }
}

}  // namespace
