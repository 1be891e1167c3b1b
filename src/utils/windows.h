#pragma once
// The Windows calls of the settings store, kept in one place: built on Windows only, and
// elsewhere answering what a program that is not the packaged Windows one gets.

#include <optional>
#include <string>
#include <utility>

namespace utils::windows {

// The user's interface language as Windows names it ("zh-CN"); none when it has no name.
std::optional<std::string> ui_language_name();

// Adds the program to, or removes it from, the current user's Run key (code, message).
std::pair<int, std::string> set_run_key(bool launch);

}  // namespace utils::windows
