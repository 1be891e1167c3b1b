// The check that MO catalogue bytes are safe to hand to the gettext library: sound catalogues
// pass, and each kind of damage that crashes the library is named.

#include "utils/mo_catalogue.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace {

// One key and its text; the empty key carries the catalogue header.
struct Entry {
  std::string key;
  std::string text;
};

// Writes value as four bytes at offset, least significant first unless big_endian; bytes must
// already reach offset + 4.
void put32(std::string& bytes, std::size_t offset, std::uint32_t value, bool big_endian = false) {
  for (int i = 0; i < 4; ++i) {
    const int shift = big_endian ? 8 * (3 - i) : 8 * i;
    bytes[offset + i] = static_cast<char>((value >> shift) & 0xff);
  }
}

// A catalogue laid out as msgfmt writes one: header, key table, text table, optional hash
// table (each slot naming text 1, so that it is sound), then the NUL-ended strings.
std::string catalogue(const std::vector<Entry>& entries, bool big_endian = false, std::uint32_t hash_size = 0) {
  const auto count = static_cast<std::uint32_t>(entries.size());
  // The layout is a 28-byte header, then a key table and a text table of 8 bytes per entry
  // (length, offset), then 4 bytes per hash slot. For the three kSound entries this gives keys 28,
  // texts 52, hash 76, and strings from 76 when there is no hash table.
  const std::uint32_t keys = 28, texts = keys + 8 * count, hash = texts + 8 * count;
  std::uint32_t data = hash + 4 * hash_size;
  // Zero-filled up to the strings, so the revision word at 4 stays 0; strings are appended in
  // order below.
  std::string bytes(data, '\0');
  const auto word = [&](std::size_t offset, std::uint32_t value) { put32(bytes, offset, value, big_endian); };
  word(0, 0x950412de);
  word(8, count);
  word(12, keys);
  word(16, texts);
  word(20, hash_size);
  word(24, hash);
  // Every slot holds 1 when there are entries, and 0 in an empty catalogue.
  for (std::uint32_t i = 0; i < hash_size; ++i) word(hash + 4 * i, count > 0 ? 1 : 0);
  std::uint32_t i = 0;
  for (const auto& entry : entries) {
    word(keys + 8 * i, static_cast<std::uint32_t>(entry.key.size()));
    // The offset is taken before appending, so it points at the first byte of this key.
    word(keys + 8 * i + 4, data);
    bytes += entry.key + '\0';
    data += static_cast<std::uint32_t>(entry.key.size()) + 1;
    ++i;
  }
  i = 0;
  for (const auto& entry : entries) {
    word(texts + 8 * i, static_cast<std::uint32_t>(entry.text.size()));
    word(texts + 8 * i + 4, data);
    bytes += entry.text + '\0';
    data += static_cast<std::uint32_t>(entry.text.size()) + 1;
    ++i;
  }
  return bytes;
}

// The empty key's text, which holds the plural rule the check parses.
std::string header(const std::string& plural_rule) {
  return "Content-Type: text/plain; charset=UTF-8\nPlural-Forms: nplurals=2; plural=" + plural_rule + ";\n";
}

const std::vector<Entry> kSound = {{"", header("n != 1")}, {"Player", "Spieler"}, {"Quit", "Beenden"}};

struct Case {
  const char* name;
  std::function<std::string()> bytes;
  const char* fault;  // a part of the reason, or nullptr when the catalogue is sound
};

class MoCatalogueCheck : public ::testing::TestWithParam<Case> {};

// A sound catalogue must give no reason; a damaged one must give a reason containing the case's
// fragment.
TEST_P(MoCatalogueCheck, NamesTheFault) {
  const auto fault = utils::mo_catalogue_fault(GetParam().bytes());
  if (!GetParam().fault) {
    EXPECT_EQ(fault, std::nullopt);
  } else {
    ASSERT_TRUE(fault.has_value());
    EXPECT_NE(fault->find(GetParam().fault), std::string::npos) << *fault;
  }
}

// A sound little-endian kSound catalogue with one 32-bit word overwritten.
std::string patched(std::size_t offset, std::uint32_t value, std::uint32_t hash_size = 0) {
  auto bytes = catalogue(kSound, false, hash_size);
  put32(bytes, offset, value);
  return bytes;
}

// "n" plus these spaces is exactly MO_MAX_PLURAL_RULE characters and passes; "n " plus them is one
// more and fails.
const std::string kLongestRule(utils::MO_MAX_PLURAL_RULE - 1, ' ');

// With three entries, offset 40 is key 1's offset, 60 and 64 are text 1's length and offset, and
// 76 is the first hash slot. 27 bytes is one short of the header. A count of 0x20000000 makes the
// 8-byte entries total 2^32 bytes. Slot value 4 exceeds the three entries.
INSTANTIATE_TEST_SUITE_P(
    Catalogues, MoCatalogueCheck,
    ::testing::Values(
        Case{"sound", [] { return catalogue(kSound); }, nullptr},
        Case{"sound_big_endian", [] { return catalogue(kSound, true); }, nullptr},
        Case{"sound_with_hash_table", [] { return catalogue(kSound, false, 5); }, nullptr},
        Case{"empty_catalogue", [] { return catalogue({}); }, nullptr},
        Case{"longest_plural_rule", [] { return catalogue({{"", header("n" + kLongestRule)}}); }, nullptr},
        Case{"too_short", [] { return catalogue(kSound).substr(0, 27); }, "shorter"},
        Case{"no_magic", [] { return patched(0, 0x12345678); }, "magic"},
        Case{"unknown_revision", [] { return patched(4, 2u << 16); }, "revision"},
        Case{"key_table_past_the_end", [] { return patched(12, 0xfffffff0); }, "table outside"},
        Case{"count_past_the_end", [] { return patched(8, 0x20000000); }, "table outside"},
        Case{"key_offset_past_the_end", [] { return patched(28 + 8 + 4, 0xfffffff0); }, "text 1"},
        Case{"text_offset_plus_length_wraps", [] {
               // Length 0x20 with offset 0xfffffff0 wraps past 2^32 when added.
               auto bytes = patched(28 + 24 + 8, 0x20);
               put32(bytes, 28 + 24 + 12, 0xfffffff0);
               return bytes;
             }, "text 1"},
        Case{"text_without_its_nul", [] {
               auto bytes = catalogue(kSound);
               // The last byte is the NUL ending text 2, so that string runs to the end
               // unterminated.
               bytes.back() = 'x';
               return bytes;
             }, "text 2"},
        Case{"hash_table_of_two_slots", [] { return catalogue(kSound, false, 2); }, "2 slots"},
        Case{"hash_table_past_the_end", [] { return patched(24, 0xfffffff0, 5); }, "hash table outside"},
        Case{"hash_slot_naming_no_text", [] { return patched(28 + 48, 4, 5); }, "hash slot"},
        Case{"plural_rule_too_long", [] { return catalogue({{"", header("n " + kLongestRule)}}); }, "plural rule"},
        Case{"plural_rule_nested_deep", [] { return catalogue({{"", header(std::string(200, '(') + "n" + std::string(200, ')'))}}); },
             "plural rule"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
