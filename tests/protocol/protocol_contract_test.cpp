/*
 * Checks the base protocol::Protocol: the defaults its state getters return, the setters it
 * exposes as methods, that its handler is created only once, and how to_text renders each
 * StateValue alternative.
 */
#include "protocol/handler.h"
#include "protocol/protocol.h"

#include <gtest/gtest.h>

TEST(ProtocolContract, BaseGettersAnswerTheirDefaults) {
  protocol::Protocol p;
  using protocol::to_text;
  const std::vector<std::pair<protocol::StateValue, std::string>> table = {
      {p.get_state_title(), ""},          {p.get_state_url(), ""},
      {p.get_state_position(), "00:00:00"}, {p.get_state_duration(), "00:00:00"},
      {p.get_state_volume(), "80"},       {p.get_state_mute(), "0"},
      {p.get_state_transport_state(), "STOPPED"}, {p.get_state_transport_status(), "OK"},
      {p.get_state_speed(), "1"},         {p.get_state_display_subtitle(), "1"},
      {p.get_state("AnyName"), ""},
  };
  for (const auto& [value, text] : table) EXPECT_EQ(to_text(value), text);
  // The defaults are typed: volume holds a long long and mute a bool, not text, even though both
  // print as digits.
  EXPECT_TRUE(std::holds_alternative<long long>(p.get_state_volume()));
  EXPECT_TRUE(std::holds_alternative<bool>(p.get_state_mute()));
}

TEST(ProtocolContract, MethodsAreTheThirteenSettersSortedWithoutSetState) {
  protocol::Protocol p;
  // names() lists the methods in sorted order. The generic set_state is not among them.
  EXPECT_EQ(p.methods().names(), (std::vector<std::string>{
                             "set_state_display_subtitle", "set_state_duration", "set_state_eof", "set_state_mute",
                             "set_state_pause", "set_state_play", "set_state_position", "set_state_speed",
                             "set_state_stop", "set_state_transport", "set_state_transport_error", "set_state_url",
                             "set_state_volume"}));
}

TEST(ProtocolContract, HandlerIsMadeOnceAndRendererIsNullWithoutOne) {
  protocol::Protocol p;
  // Both calls return the same pointer, so the handler is made once and kept.
  EXPECT_EQ(p.handler(), p.handler());
  EXPECT_EQ(p.renderer(), nullptr);
}

TEST(StateValueText, EveryKindHasOneTextForm) {
  using protocol::StateValue;
  // Whole doubles keep ".0", very large doubles use exponent form, bools become "1" or "0", and
  // monostate becomes the empty text.
  const std::vector<std::pair<StateValue, std::string>> table = {
      {std::monostate{}, ""}, {std::string("PLAYING"), "PLAYING"}, {2147483647LL, "2147483647"}, {-5LL, "-5"},
      {true, "1"},            {false, "0"},                        {1.0, "1.0"},               {0.5, "0.5"},
      {0.1, "0.1"},           {100.0, "100.0"},                    {1e21, "1e+21"},
  };
  for (const auto& [value, text] : table) EXPECT_EQ(protocol::to_text(value), text);
}
