/*
 * Table-driven checks of the AVTransport value helpers. They cover parsing UPnP play speed text
 * into a factor, mapping a reported factor back to the nearest allowed speed text, turning seek
 * targets into player time text, and listing the actions a transport state allows. Each test walks
 * a case table and streams the input into the failure message, so the failing row can be found.
 */
#include "tolvex_protocol/dlna/transport_values.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace protocol::avt {
namespace {

// Accepted forms are a nonzero integer, or a fraction with a nonzero denominator, each with at
// most one leading minus. Zero, decimals, a plus sign, whitespace, words, a missing side of the
// slash and a second slash all give nullopt.
TEST(PlaySpeedTest, UPnPFormsAndRefusals) {
  struct Case {
    std::string text;
    std::optional<double> factor;
  };
  const std::vector<Case> cases = {
      {"1", 1.0},      {"2", 2.0},          {"1/2", 0.5},      {"3/2", 1.5},    {"-1", -1.0},
      {"-1/4", -0.25}, {"", std::nullopt},  {"0", std::nullopt}, {"0/1", std::nullopt},
      {"1/0", std::nullopt}, {"1.0", std::nullopt}, {"+1", std::nullopt}, {"--1", std::nullopt},
      {"1/", std::nullopt},  {"/2", std::nullopt},  {" 1", std::nullopt}, {"fast", std::nullopt},
      {"1/2/3", std::nullopt},
  };
  // The text is printed in quotes so that the empty case and the space-led case stay visible in
  // the message.
  for (const auto& c : cases) EXPECT_EQ(parse_speed(c.text), c.factor) << '"' << c.text << '"';
}

TEST(PlaySpeedTest, ReportedFactorsBecomeTheNearestAllowedText) {
  const std::vector<std::string> allowed = {"1/2", "1", "3/2", "2"};
  struct Case {
    double factor;
    std::string text;
  };
  // Nearness is judged by ratio, not by difference: for 1.3, the ratio 1.3/1 is 1.3 while 1.5/1.3
  // is about 1.15, so "3/2" wins. Factors past either end clamp to the last entry at that end.
  // Zero and negative factors give "1" when the list has no negative speed.
  const std::vector<Case> cases = {
      {1.0, "1"}, {0.5, "1/2"}, {1.5, "3/2"}, {2.0, "2"},
      {1.1, "1"},     // mpv's "]" key
      {1.3, "3/2"},   // nearer 3/2 than 1 by ratio
      {0.25, "1/2"}, {100.0, "2"}, {0.01, "1/2"},
      {-1.0, "1"},    // no backward speed allowed
      {0.0, "1"},
  };
  for (const auto& c : cases) EXPECT_EQ(nearest_speed(c.factor, allowed), c.text) << c.factor;
  // A negative factor can only match a negative text, and only when the list offers one.
  EXPECT_EQ(nearest_speed(-2.0, {"1", "-1"}), "-1");
  // An empty allowed list still yields "1".
  EXPECT_EQ(nearest_speed(2.0, {}), "1");
}

TEST(SeekTargetTest, TimeFormsReachThePlayerAndOthersAreRefused) {
  struct Case {
    std::string target;
    std::optional<std::string> player;
  };
  // Accepted targets are H:MM:SS with an optional decimal or fraction part. A fraction is written
  // as three decimals (1/3 gives .333), a leading plus is dropped, and one-digit fields are padded
  // (0:1:5 gives 0:01:05). Minutes or seconds of 60, fractions of one or more, a zero denominator,
  // a bare dot, a comma, bare numbers, two-field times and trailing words are refused.
  const std::vector<Case> cases = {
      {"0:01:30", "0:01:30"},
      {"00:01:30", "00:01:30"},
      {"12:00:00", "12:00:00"},
      {"1:02:03.5", "1:02:03.5"},
      {"0:00:10.250", "0:00:10.250"},
      {"0:00:10.1/3", "0:00:10.333"},
      {"0:00:10.0/4", "0:00:10.000"},
      {"+0:00:05", "0:00:05"},
      {"0:1:5", "0:01:05"},
      {"", std::nullopt},
      {"90", std::nullopt},
      {"1:30", std::nullopt},
      {"-0:00:10", std::nullopt},  // the player would count it from the end
      {"0:60:00", std::nullopt},
      {"0:00:60", std::nullopt},
      {"0:00:10.4/3", std::nullopt},
      {"0:00:10.1/0", std::nullopt},
      {"0:00:10.", std::nullopt},
      {"0:00:10,5", std::nullopt},
      {"1000", std::nullopt},       // a byte offset of X_DLNA_REL_BYTE
      {"0:00:10 absolute", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(time_target(c.target), c.player) << '"' << c.target << '"';
}

// Actions are joined by commas in the fixed order Play or Pause, Stop, Seek, Next. Without media
// the list is empty whatever the state, and RECORDING gives nothing even with media.
TEST(TransportActionsTest, FollowTheStateAndWhetherThereIsMedia) {
  struct Case {
    std::string state;
    bool has_media;
    std::string actions;
    // Defaults to false so the rows without a queued media can leave it out.
    bool has_next = false;
  };
  const std::vector<Case> cases = {
      {"PLAYING", true, "Pause,Stop,Seek"},
      {"PAUSED_PLAYBACK", true, "Play,Stop,Seek"},
      {"TRANSITIONING", true, "Stop"},
      {"STOPPED", true, "Play"},           // Play loads the media again
      {"NO_MEDIA_PRESENT", true, "Play"},  // after the end of the media, as well
      {"STOPPED", false, ""},
      {"NO_MEDIA_PRESENT", false, ""},
      {"PLAYING", false, ""},
      {"RECORDING", true, ""},
      // A queued next media adds Next wherever something can be done.
      {"PLAYING", true, "Pause,Stop,Seek,Next", true},
      {"PAUSED_PLAYBACK", true, "Play,Stop,Seek,Next", true},
      {"STOPPED", true, "Play,Next", true},
      {"PLAYING", false, "", true},
      {"RECORDING", true, "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(transport_actions(c.state, c.has_media, c.has_next), c.actions)
        << c.state << " " << c.has_media << " " << c.has_next;
  }
}

}  // namespace
}  // namespace protocol::avt
