#pragma once
// The player's command line and IPC endpoint name, built from values only (settings, platform,
// environment, script list), so every platform's branch can be checked anywhere.

#include "tolvex_renderer/mpv/player_settings.h"
#include "utils/environment.h"
#include "utils/platform.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace mpv {

// The IPC endpoint of process pid for the drawn number n: a named pipe on Windows; elsewhere a
// socket in the per-user runtime directory when one is set (and the path fits a socket
// address), else in /tmp.
std::string ipc_endpoint_name(long pid, int n, Platform platform, const Environment& env);

// The first drawn name that is not taken. A path that exists already is never used: a socket
// left by an earlier run, or one that a player orphaned by an older version still answers on,
// must not be mistaken for the new player's. Throws std::runtime_error after 100 taken draws.
std::string choose_ipc_endpoint(const std::function<std::string()>& draw,
                                const std::function<bool(const std::string&)>& taken);

// The ".lua" entries of the scripts directory, full paths, in listing order; none when the
// directory does not exist.
std::vector<std::string> list_scripts(const std::filesystem::path& dir);

std::vector<std::string> build_command_line(const std::string& path, const std::string& mpv_sock,
                                            const PlayerSettings& settings, Platform platform,
                                            const std::vector<std::string>& scripts);

}  // namespace mpv
