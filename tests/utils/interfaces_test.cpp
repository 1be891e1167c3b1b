#include "support/temp_config.h"
#include "utils/setting.h"

#include <gtest/gtest.h>

TEST(ChooseInterfaces, GatewayAndAdditionalLessBlocked) {
  struct Case {
    std::vector<std::string> additional, gateways, blocked, expected;
  };
  const std::vector<Case> table = {
      {{}, {"eth0"}, {}, {"eth0"}},
      {{"usb0"}, {"eth0"}, {}, {"usb0", "eth0"}},
      {{"eth0"}, {"eth0"}, {}, {"eth0"}},
      {{"usb0"}, {"eth0"}, {"usb0"}, {"eth0"}},  // added and blocked: not used
      {{}, {}, {}, {}},
      {{}, {"eth0", "wlan0"}, {"eth0", "wlan0"}, {}},
  };
  for (const auto& c : table) EXPECT_EQ(choose_interfaces(c.additional, c.gateways, c.blocked), c.expected);
}

using InterfaceSelection = TempConfig;

// Loopback never carries a gateway route, so it is served only when added by name.
TEST_F(InterfaceSelection, AdditionalInterfaceIsServedAndChangesAreNoticedOnce) {
  Setting::set(SettingProperty::Blocked_Interfaces, nlohmann::json::array({"lo-not-there"}));
  const auto without = Setting::get_ip();
  EXPECT_EQ(without.count({"127.0.0.1", "255.0.0.0"}), 0u);
  Setting::set(SettingProperty::Additional_Interfaces, nlohmann::json::array({"lo", "no-such-if"}));
  EXPECT_TRUE(Setting::is_ip_changed());
  EXPECT_EQ(Setting::get_ip().count({"127.0.0.1", "255.0.0.0"}), 1u);
  EXPECT_FALSE(Setting::is_ip_changed());
  Setting::set(SettingProperty::Blocked_Interfaces, nlohmann::json::array({"lo"}));
  EXPECT_TRUE(Setting::is_ip_changed());
  EXPECT_FALSE(Setting::is_ip_changed());
}
