// The metadata scanner: which `<tolvex.KEY>VALUE</tolvex.KEY>` tags a plugin file's bytes hold.

#include "tolvex/plugin_metadata.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using tolvex::PluginTags;

// expected is compared as a whole, order included: a repeated key keeps its first position and
// takes the later value.
struct ScanCase {
  const char* name;
  std::string text;
  PluginTags expected;
};

class Scan : public ::testing::TestWithParam<ScanCase> {};

// Each case is one text given to collect_tags and the exact tag list expected back.
TEST_P(Scan, FindsTheTagsOnOneLine) { EXPECT_EQ(tolvex::collect_tags(GetParam().text), GetParam().expected); }

// The length is given explicitly because the bytes include NULs, which would otherwise end the
// string early.
const std::string kBinary("\x7f" "ELF\0\0\x01\xff\n\0", 10);

// A tag only counts when it opens and closes on one line. The key is what follows "<tolvex" and
// any one character, up to ">". The value runs up to the first "</tolvex"; whatever follows that
// is not examined. A text ending inside an opening, or a tag with an empty key, yields nothing.
INSTANTIATE_TEST_SUITE_P(
    Tags, Scan,
    ::testing::Values(
        ScanCase{"well_formed", "<tolvex.renderer>R</tolvex.renderer>\n<tolvex.title>A B</tolvex.title>",
                 {{"renderer", "R"}, {"title", "A B"}}},
        ScanCase{"amid_binary_bytes", kBinary + "<tolvex.title>T</tolvex.title>" + kBinary, {{"title", "T"}}},
        ScanCase{"spaces_kept", "<tolvex.title>  Spaced  </tolvex.title>", {{"title", "  Spaced  "}}},
        ScanCase{"split_over_two_lines_ignored", "<tolvex.title>Split\nTitle</tolvex.title>\n", {}},
        ScanCase{"split_tag_then_a_good_one",
                 "<tolvex.title>Split\n<tolvex.renderer>R</tolvex.renderer>", {{"renderer", "R"}}},
        ScanCase{"key_across_lines_ignored", "<tolvex.ti\ntle>T</tolvex.title>", {}},
        ScanCase{"later_value_replaces_earlier",
                 "<tolvex.title>One</tolvex.title><tolvex.desc>D</tolvex.desc><tolvex.title>Two</tolvex.title>",
                 {{"title", "Two"}, {"desc", "D"}}},
        ScanCase{"two_tags_on_one_line", "<tolvex.a>1</tolvex.a><tolvex.b>2</tolvex.b>", {{"a", "1"}, {"b", "2"}}},
        ScanCase{"any_character_after_tolvex", "<tolvex-title>T</tolvex-title>", {{"title", "T"}}},
        ScanCase{"closing_not_examined", "<tolvex.title>T</tolvexANYTHING", {{"title", "T"}}},
        ScanCase{"value_up_to_first_closing", "<tolvex.title>a</tolvex.b>c</tolvex.title>", {{"title", "a"}}},
        ScanCase{"gt_inside_value", "<tolvex.desc>a > b</tolvex.desc>", {{"desc", "a > b"}}},
        ScanCase{"empty_value", "<tolvex.version></tolvex.version>", {{"version", ""}}},
        ScanCase{"no_closing", "<tolvex.title>T", {}},
        ScanCase{"no_key", "<tolvex.>T</tolvex.>", {}},
        ScanCase{"text_ends_in_opening", "x<tolvex", {}},
        ScanCase{"nothing", "an ordinary text", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A plugin file is megabytes of bytes. Each scan goes through them once: before, every
// "<tolvex" without a line break searched to the end of the text again (4 MB took 26 s, these
// 16 MB minutes), and every tag searched the tags found so far for its key.
TEST(ScanOfALargeFile, OpeningsWithoutALineBreakThenATag) {
  std::string text;
  // Two million eight-character openings make 16 MB with no line break; a tag on the next line
  // must still be found.
  for (int i = 0; i < 2'000'000; ++i) text += "<tolvexX";
  text += "\n<tolvex.title>T</tolvex.title>\n";
  EXPECT_EQ(tolvex::collect_tags(text), (PluginTags{{"title", "T"}}));
}

TEST(ScanOfALargeFile, HalfAMillionDistinctKeys) {
  constexpr int kTags = 500'000;
  std::string text;
  // Each closing is just "</tolvex", which is enough because the closing is not examined past it.
  for (int i = 0; i < kTags; ++i) text += "<tolvex.k" + std::to_string(i) + ">v</tolvex>\n";
  // A repeat of the first key, for checking that replacement does not add an entry.
  text += "<tolvex.k0>again</tolvex>\n";
  const auto tags = tolvex::collect_tags(text);
  // Still 500,000 entries: the repeat replaced a value instead of appending.
  ASSERT_EQ(tags.size(), static_cast<size_t>(kTags));
  // k0 keeps its first position with the later value.
  EXPECT_EQ(tags.front(), (std::pair<std::string, std::string>{"k0", "again"}));
  EXPECT_EQ(tags.back(), (std::pair<std::string, std::string>{"k" + std::to_string(kTags - 1), "v"}));
}

TEST(TagLine, KeyLeftJustifiedInTenCharacters) {
  EXPECT_EQ(tolvex::tag_line("title", "A"), "title     : A");
  // A key longer than ten characters is not cut; the ": " follows it directly.
  EXPECT_EQ(tolvex::tag_line("platformlong", "x"), "platformlong: x");
}

}  // namespace
