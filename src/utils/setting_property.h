#pragma once
// Settings keys: the member's name is the key in the settings file; the number names it
// inside the program only.

#include <string_view>

struct SettingKey {
  std::string_view name;
  int number;
};

namespace SettingProperty {
inline constexpr SettingKey USN{"USN", 0};
inline constexpr SettingKey CheckUpdate{"CheckUpdate", 1};
inline constexpr SettingKey StartAtLogin{"StartAtLogin", 2};
inline constexpr SettingKey MenubarIcon{"MenubarIcon", 3};
inline constexpr SettingKey ApplicationPort{"ApplicationPort", 4};
inline constexpr SettingKey DLNA_FriendlyName{"DLNA_FriendlyName", 5};
inline constexpr SettingKey Tolvex_Renderer{"Tolvex_Renderer", 6};
inline constexpr SettingKey Tolvex_Protocol{"Tolvex_Protocol", 7};
inline constexpr SettingKey Blocked_Interfaces{"Blocked_Interfaces", 8};
inline constexpr SettingKey Additional_Interfaces{"Additional_Interfaces", 9};
// Who may control the receiver: "everyone" (the default), "ask" or "listed".
inline constexpr SettingKey Cast_Access{"Cast_Access", 10};
// The addresses that may always control it, as IPv4 or IPv6 texts.
inline constexpr SettingKey Cast_Allowed{"Cast_Allowed", 11};
}  // namespace SettingProperty

inline constexpr int DEFAULT_PORT = 0;
inline constexpr std::string_view RENDERER_DIR = "renderer";
inline constexpr std::string_view PROTOCOL_DIR = "protocol";
