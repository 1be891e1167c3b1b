// Who may control the receiver: addresses compared by value, and the decisions of each mode
// with the questions and answers of "ask".

#include "protocol/cast_access.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace protocol {
namespace {

// canonical_address gives one text per host. IPv4-mapped IPv6 becomes plain dotted IPv4, and IPv6
// is lowercased with zero runs compressed. Names, empty text, octets over 255, trailing spaces,
// prefixes and brackets all give nullopt.
TEST(CanonicalAddress, SameHostSameTextAndNothingForNames) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"10.0.0.2", "10.0.0.2"},
      {"::ffff:10.0.0.2", "10.0.0.2"},
      {"FE80::0:1", "fe80::1"},
      {"2001:db8:0:0::7", "2001:db8::7"},
      {"::1", "::1"},
      {"", std::nullopt},
      {"phone.local", std::nullopt},
      {"10.0.0.256", std::nullopt},
      {"10.0.0.2 ", std::nullopt},
      {"10.0.0.2/24", std::nullopt},
      {"[::1]", std::nullopt},
  };
  // Streaming the input names the failing case.
  for (const auto& [text, canonical] : cases) EXPECT_EQ(canonical_address(text), canonical) << text;
}

TEST(CastModeText, OnlyTheThreeNames) {
  EXPECT_EQ(cast_mode("everyone"), CastMode::everyone);
  EXPECT_EQ(cast_mode("ask"), CastMode::ask);
  EXPECT_EQ(cast_mode("listed"), CastMode::listed);
  // Matching is exact and case sensitive, with no trimming.
  for (const char* text : {"", "Everyone", "all", "listed "}) EXPECT_EQ(cast_mode(text), std::nullopt) << text;
}

using Verdict = CastAccess::Verdict;

// can_ask tells decide whether someone is available to be asked. "everyone" allows even text that
// is not an address. "listed" compares canonical forms, so a mapped list entry matches the plain
// address. Unparsable list entries are skipped without spoiling the valid ones.
TEST(CastAccessDecide, EachModeWithAndWithoutTheList) {
  struct Case {
    CastMode mode;
    std::vector<std::string> listed;
    const char* address;
    bool can_ask;
    Verdict verdict;
  };
  const std::vector<Case> cases = {
      {CastMode::everyone, {}, "10.0.0.9", false, Verdict::allow},
      {CastMode::everyone, {}, "not an address", false, Verdict::allow},
      {CastMode::listed, {"10.0.0.2"}, "10.0.0.2", false, Verdict::allow},
      {CastMode::listed, {"::ffff:10.0.0.2"}, "10.0.0.2", false, Verdict::allow},
      {CastMode::listed, {"10.0.0.2"}, "10.0.0.3", true, Verdict::refuse},
      {CastMode::listed, {}, "10.0.0.3", true, Verdict::refuse},
      {CastMode::listed, {"garbage", "10.0.0.2"}, "10.0.0.2", false, Verdict::allow},
      {CastMode::ask, {"10.0.0.2"}, "10.0.0.2", true, Verdict::allow},
      {CastMode::ask, {}, "10.0.0.3", true, Verdict::refuse_and_ask},
      // Nobody to ask: only the list counts.
      {CastMode::ask, {}, "10.0.0.3", false, Verdict::refuse},
      {CastMode::ask, {}, "", true, Verdict::refuse},
  };
  for (const auto& c : cases) {
    // A fresh CastAccess per case, so no open question or earlier answer carries over.
    CastAccess access;
    EXPECT_EQ(access.decide(c.mode, c.listed, c.address, c.can_ask), c.verdict) << c.address;
  }
}

// Each answer text goes through answer_of. Only "once" and "always" allow the host afterwards;
// "deny", empty and "closed" all refuse. The decision holds for this object's life, and a second
// decide does not change it.
TEST(CastAccessDecide, OneQuestionPerHostAndTheAnswerHoldsForThisRun) {
  struct Case {
    const char* answer;
    Verdict after;
  };
  const std::vector<Case> cases = {
      {"once", Verdict::allow}, {"always", Verdict::allow}, {"deny", Verdict::refuse}, {"", Verdict::refuse},
      {"closed", Verdict::refuse},
  };
  for (const auto& c : cases) {
    CastAccess access;
    // The first request from an unknown host in "ask" mode is refused and raises one question.
    EXPECT_EQ(access.decide(CastMode::ask, {}, "10.0.0.3", true), Verdict::refuse_and_ask) << c.answer;
    // The question is open: refused again, not asked again; other hosts get their own.
    EXPECT_EQ(access.decide(CastMode::ask, {}, "::ffff:10.0.0.3", true), Verdict::refuse) << c.answer;
    EXPECT_EQ(access.decide(CastMode::ask, {}, "10.0.0.4", true), Verdict::refuse_and_ask) << c.answer;
    // The answer is recorded by address. Later decisions for that host use it instead of asking
    // again.
    access.answered("10.0.0.3", CastAccess::answer_of(c.answer));
    EXPECT_EQ(access.decide(CastMode::ask, {}, "10.0.0.3", true), c.after) << c.answer;
    EXPECT_EQ(access.decide(CastMode::ask, {}, "10.0.0.3", true), c.after) << c.answer;
    // A host let in by the user's answer is not let in once the setting says "listed".
    EXPECT_EQ(access.decide(CastMode::listed, {}, "10.0.0.3", true), Verdict::refuse) << c.answer;
  }
}

}  // namespace
}  // namespace protocol
