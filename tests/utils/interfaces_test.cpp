/*
 * Tests how served network interfaces are chosen. choose_interfaces merges additional and gateway
 * names and drops blocked ones. describe_interfaces groups system address pairs by interface and
 * marks each as served and gateway. Setting turns the saved Additional/Blocked lists and run
 * overrides into served addresses. The TempConfig tests use the machine's real interfaces and
 * depend on a loopback named lo with 127.0.0.1.
 */
#include "support/temp_config.h"
#include "utils/interface_list.h"
#include "utils/setting.h"

#include <gtest/gtest.h>

#include <algorithm>

TEST(ChooseInterfaces, GatewayAndAdditionalLessBlocked) {
  struct Case {
    std::vector<std::string> additional, gateways, blocked, expected;
  };
  // Additional names come before gateways; a name in both appears once; a blocked name is dropped
  // even when added.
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

TEST(DescribeInterfaces, GroupsAddressesAndMarksServedByTheSameRule) {
  // eth0 appears in three entries, one of them a repeated pair, to exercise grouping and
  // de-duplication.
  const std::vector<InterfaceAddress> system = {
      {"lo", {"127.0.0.1", "255.0.0.0"}},
      {"eth0", {"192.168.1.20", "255.255.255.0"}},
      {"usb0", {"172.20.10.2", "255.255.255.240"}},
      {"eth0", {"10.0.0.5", "255.0.0.0"}},
      {"eth0", {"192.168.1.20", "255.255.255.0"}},  // the same pair twice is listed once
      {"wlan0", {"192.168.8.4", "255.255.255.0"}},
  };
  struct Case {
    std::string name;
    std::vector<std::string> gateways, additional, blocked, served;
  };
  const Case cases[] = {
      {"gateway interfaces only", {"eth0", "wlan0"}, {}, {}, {"eth0", "wlan0"}},
      {"added without a gateway", {"eth0"}, {"usb0"}, {}, {"eth0", "usb0"}},
      {"blocked gateway", {"eth0", "wlan0"}, {}, {"wlan0"}, {"eth0"}},
      {"added and blocked", {}, {"usb0"}, {"usb0"}, {}},
      {"names the system does not have", {"ppp9"}, {"tun7"}, {"eth5"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto described = describe_interfaces(system, c.gateways, c.additional, c.blocked);
    std::vector<std::string> names, served, gateways;
    for (const auto& info : described) {
      names.push_back(info.name);
      if (info.served) served.push_back(info.name);
      if (info.gateway) gateways.push_back(info.name);
    }
    // Every case lists the same four interfaces in first-seen order, whatever is served; names the
    // system lacks are not added.
    EXPECT_EQ(names, (std::vector<std::string>{"lo", "eth0", "usb0", "wlan0"}));
    std::vector<std::string> expected_served = c.served;
    // Both lists are sorted because only the set of served interfaces is asserted, not its order.
    std::sort(expected_served.begin(), expected_served.end());
    std::sort(served.begin(), served.end());
    EXPECT_EQ(served, expected_served);
    std::vector<std::string> expected_gateways;
    for (const auto& n : names) {
      if (std::find(c.gateways.begin(), c.gateways.end(), n) != c.gateways.end()) expected_gateways.push_back(n);
    }
    EXPECT_EQ(gateways, expected_gateways);
    // eth0's addresses keep first-seen order and the repeated pair appears once.
    EXPECT_EQ(described[1].addresses,
              (std::vector<AddressPair>{{"192.168.1.20", "255.255.255.0"}, {"10.0.0.5", "255.0.0.0"}}));
  }
}

using InterfaceSelection = TempConfig;

// Loopback never carries a gateway route, so it is served only when added by name.
TEST_F(InterfaceSelection, AdditionalInterfaceIsServedAndChangesAreNoticedOnce) {
  // Blocking a name that does not exist stores a list without touching lo, which is then unserved
  // because it has no gateway.
  Setting::set(SettingProperty::Blocked_Interfaces, nlohmann::json::array({"lo-not-there"}));
  const auto without = Setting::get_ip();
  EXPECT_EQ(without.count({"127.0.0.1", "255.0.0.0"}), 0u);
  Setting::set(SettingProperty::Additional_Interfaces, nlohmann::json::array({"lo", "no-such-if"}));
  // is_ip_changed reports a change once and then false until the next change; the unknown
  // no-such-if is ignored.
  EXPECT_TRUE(Setting::is_ip_changed());
  EXPECT_EQ(Setting::get_ip().count({"127.0.0.1", "255.0.0.0"}), 1u);
  EXPECT_FALSE(Setting::is_ip_changed());
  // Blocking lo after adding it removes it again, which counts as one new change.
  Setting::set(SettingProperty::Blocked_Interfaces, nlohmann::json::array({"lo"}));
  EXPECT_TRUE(Setting::is_ip_changed());
  EXPECT_FALSE(Setting::is_ip_changed());
}

// What the settings page lists as served is what the responder is given.
TEST_F(InterfaceSelection, ListedInterfacesAgreeWithTheServedAddresses) {
  // Run once with lo added and once with lo blocked, emptying the other list each time.
  for (const auto& lists : {std::pair<const char*, const char*>{"Additional_Interfaces", "Blocked_Interfaces"},
                            {"Blocked_Interfaces", "Additional_Interfaces"}}) {
    Setting::set(lists.first, nlohmann::json::array({"lo"}));
    Setting::set(lists.second, nlohmann::json::array());
    const auto served = Setting::current_ip();
    const auto listed = list_interfaces();
    ASSERT_FALSE(listed.empty());
    for (const auto& info : listed) {
      // Each address of a listed interface is in the served set exactly when that interface is
      // marked served.
      for (const auto& pair : info.addresses) EXPECT_EQ(served.count(pair), info.served ? 1u : 0u) << info.name;
    }
    const auto lo = std::find_if(listed.begin(), listed.end(), [](const InterfaceInfo& i) { return i.name == "lo"; });
    ASSERT_NE(lo, listed.end());
    EXPECT_EQ(lo->served, std::string(lists.first) == "Additional_Interfaces");
    EXPECT_FALSE(lo->gateway);
  }
}

// Interfaces named for one run are served alone, whatever the saved lists and routes say.
TEST_F(InterfaceSelection, InterfacesChosenForTheRunReplaceTheSavedChoice) {
  Setting::set(SettingProperty::Blocked_Interfaces, nlohmann::json::array({"lo"}));
  // Run overrides take priority: lo is served alone despite being blocked, and empty overrides
  // restore the saved choice.
  RunOverrides run;
  run.interfaces = std::vector<std::string>{"lo"};
  Setting::set_run_overrides(run);
  EXPECT_EQ(Setting::get_ip(), (AddressSet{{"127.0.0.1", "255.0.0.0"}}));
  for (const auto& info : list_interfaces()) EXPECT_EQ(info.served, info.name == "lo") << info.name;
  Setting::set_run_overrides({});
  EXPECT_EQ(Setting::get_ip().count({"127.0.0.1", "255.0.0.0"}), 0u);
}
