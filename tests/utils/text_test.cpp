// The shared text, file and URL helpers.

#include "support/temp_dir.h"
#include "utils/text.h"
#include "utils/url.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The one strict check in front of SSDP datagrams, the mpv IPC and the programs the shell runs.
TEST(StrictUtf8, SequenceBoundaries) {
  struct Case {
    const char* what;
    std::string bytes;
    bool valid;
  };
  // NUL is accepted. Rejected are truncated sequences, stray continuation bytes, overlong forms,
  // surrogates, whether alone or paired as CESU-8, and anything above U+10FFFF; the valid cases
  // sit on each side of those boundaries.
  const std::vector<Case> cases = {
      {"empty", "", true},
      {"ASCII with a NUL", std::string("a\0b", 3), true},
      {"two bytes", "\xC3\xA9", true},
      {"U+0800, the first three-byte", "\xE0\xA0\x80", true},
      {"U+D7FF, before the surrogates", "\xED\x9F\xBF", true},
      {"U+E000, after the surrogates", "\xEE\x80\x80", true},
      {"U+10000, the first four-byte", "\xF0\x90\x80\x80", true},
      {"a four-byte character", "\xF0\x9F\x8E\xB5", true},
      {"U+10FFFF, the largest code point", "\xF4\x8F\xBF\xBF", true},
      {"two bytes cut after one", "\xC3", false},
      {"three bytes cut after two", "\xE2\x82", false},
      {"four bytes cut after three", "\xF0\x9F\x8E", false},
      {"cut before the next character", "\xE2\x82" "a", false},
      {"a lone continuation byte", "\x80", false},
      {"overlong NUL", "\xC0\x80", false},
      {"overlong two-byte", "\xC1\xBF", false},
      {"overlong three-byte", "\xE0\x9F\xBF", false},
      {"overlong four-byte", "\xF0\x8F\xBF\xBF", false},
      {"U+D800, a high surrogate", "\xED\xA0\x80", false},
      {"U+DFFF, a low surrogate", "\xED\xBF\xBF", false},
      {"a surrogate pair as CESU-8", "\xED\xA0\xBD\xED\xBE\xB5", false},
      {"U+110000, past the largest", "\xF4\x90\x80\x80", false},
      {"a lead byte past F4", "\xF5\x80\x80\x80", false},
      {"FF", "\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(utils::is_valid_utf8(c.bytes), c.valid) << c.what;
}

TEST(EscapeXml, MarkupCharactersBecomeEntities) {
  struct Case {
    std::string text;
    std::string escaped;
  };
  // Only &, <, > and the double quote are replaced. Apostrophes and non-ASCII bytes pass through,
  // and an existing entity is escaped again.
  const std::vector<Case> cases = {
      {"", ""},
      {"Tom & Jerry <TV>", "Tom &amp; Jerry &lt;TV&gt;"},
      {"say \"hi\"", "say &quot;hi&quot;"},
      {"&amp;", "&amp;amp;"},  // escaped once more, never taken for an entity
      {"K\xc3\xbc" "che 'x'", "K\xc3\xbc" "che 'x'"},
  };
  for (const auto& c : cases) EXPECT_EQ(utils::escape_xml(c.text), c.escaped) << c.text;
}

TEST(MediaUrl, OnlyTheSchemesAControlPointCanMean) {
  struct Case {
    std::string url;
    std::optional<std::string> scheme;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"http://10.0.0.2/a.mp4", "http", true},
      {"HTTPS://host/a", "https", true},
      {"rtsp://cam/live", "rtsp", true},
      {"rtmp://host/app", "rtmp", true},
      {"mms://host/a", "mms", true},
      {"file:///etc/passwd", "file", false},
      {"av://lavfi:sine", "av", false},
      {"ytdl://x", "ytdl", false},
      {"svn+ssh://host/", "svn+ssh", false},
      {"/home/user/a.mp4", std::nullopt, false},
      {"memory://http://x", "memory", false},
      {"x/../http://host/a", std::nullopt, false},  // a path, not a scheme
      {"://host", std::nullopt, false},
      {"1http://host", std::nullopt, false},
      {"http:/host", std::nullopt, false},
      {"", std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utils::url_scheme(c.url), c.scheme) << c.url;
    EXPECT_EQ(utils::is_allowed_media_url(c.url), c.allowed) << c.url;
  }
}

class AtomicWrite : public ::testing::Test {
 protected:
  // Lists the sub directory, which each test expects to hold exactly one entry, so order does not
  // matter.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path() / "sub")) names.push_back(e.path().filename().string());
    return names;
  }
  test_support::TempDir dir;
};

TEST_F(AtomicWrite, ReplacesTheWholeFileAndLeavesNothingElse) {
  const auto path = dir.path() / "sub" / "settings.json";  // the directory is made
  // Writing the longer content first shows the second write replaces the whole file and leaves
  // none of the earlier tail.
  utils::write_file_atomically(path, std::string(100000, 'a'));
  utils::write_file_atomically(path, "short");
  EXPECT_EQ(utils::read_file(path), "short");
  EXPECT_EQ(entries(), std::vector<std::string>{"settings.json"});
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The resulting file has permission bits 0644.
  EXPECT_EQ(info.st_mode & 0777, 0644u);
}

TEST_F(AtomicWrite, AFailedReplacementKeepsTheOldFileAndRemovesItsTemporary) {
  const auto path = dir.path() / "sub" / "plugin.py";
  // With a directory at the target the final step cannot replace it, so the call throws
  // std::system_error. The directory is left untouched and the temporary is deleted.
  fs::create_directories(path);  // a directory in the way: the rename cannot replace it
  EXPECT_THROW(utils::write_file_atomically(path, "new"), std::system_error);
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_EQ(entries(), std::vector<std::string>{"plugin.py"});
}

}  // namespace
