/*
 * Builds the mpv launch. It names a per-process IPC endpoint, picks a free name from drawn
 * candidates and lists a directory's Lua scripts. It then assembles the argument vector from the
 * player settings: position indexes a table of percent geometries, and size maps to an autofit,
 * auto or fullscreen option.
 */
#include "tolvex_renderer/mpv/command_line.h"

#include <sys/un.h>

#include <cmath>
#include <iterator>
#include <optional>
#include <stdexcept>

namespace mpv {
namespace {

namespace SP = SettingProperty;

struct Geometry {
  int x;
  int y;
};

// Indexed by PlayerPosition.
constexpr Geometry kPositions[] = {{2, 5}, {2, 98}, {98, 5}, {98, 98}, {50, 50}};

// A position outside the table falls back to the right-top entry instead of indexing out of range.
Geometry geometry(long long position) {
  if (position < 0 || position >= static_cast<long long>(std::size(kPositions))) {
    return kPositions[SP::PlayerPosition_RightTop];
  }
  return kPositions[position];
}

std::optional<std::string> size_option(long long size) {
  if (size >= SP::PlayerSize_Small && size <= SP::PlayerSize_Large) {
    const double s = static_cast<double>(size);
    // Size s gives 15 - 2.5s + 7.5s² percent, floored; a value of 2, if in range, would give 15 -
    // 5 + 30 = 40, so "--autofit=40%".
    return "--autofit=" + std::to_string(static_cast<long long>(std::floor(15 - 2.5 * s + 7.5 * s * s))) + "%";
  }
  if (size == SP::PlayerSize_Auto) return "--autofit-larger=90%";
  if (size == SP::PlayerSize_FullScreen) return "--fullscreen";
  // Any other size adds no option.
  return std::nullopt;
}

}  // namespace

std::string ipc_endpoint_name(long pid, int n, Platform platform, const Environment& env) {
  const std::string name = "tolvex_mpvsocket" + std::to_string(pid) + "-" + std::to_string(n);
  // On Windows the endpoint is a named pipe in the local pipe namespace.
  if (platform == Platform::Win32) return "\\\\.\\pipe\\" + name;
  const auto runtime = env.find("XDG_RUNTIME_DIR");
  // The runtime directory is used only when set and absolute, and only when the joined path leaves
  // room in sun_path for the terminating NUL; otherwise the name goes under /tmp.
  if (runtime != env.end() && !runtime->second.empty() && runtime->second.front() == '/') {
    const std::string path = (std::filesystem::path(runtime->second) / name).string();
    if (path.size() < sizeof(sockaddr_un::sun_path)) return path;
  }
  return "/tmp/" + name;
}

std::string choose_ipc_endpoint(const std::function<std::string()>& draw,
                                const std::function<bool(const std::string&)>& taken) {
  // After 100 drawn names all report taken, this throws instead of looping forever.
  constexpr int kDraws = 100;
  for (int i = 0; i < kDraws; ++i) {
    auto name = draw();
    if (!taken(name)) return name;
  }
  throw std::runtime_error("no free name for the player's IPC endpoint");
}

std::vector<std::string> list_scripts(const std::filesystem::path& dir) {
  std::vector<std::string> scripts;
  std::error_code ec;
  // A missing or unreadable directory yields no scripts instead of throwing; the order is the
  // directory iterator's.
  if (!std::filesystem::is_directory(dir, ec)) return scripts;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() >= 4 && name.ends_with(".lua")) scripts.push_back((dir / name).string());
  }
  return scripts;
}

std::vector<std::string> build_command_line(const std::string& path, const std::string& mpv_sock,
                                            const PlayerSettings& settings, Platform platform,
                                            const std::vector<std::string>& scripts) {
  std::vector<std::string> argv = {
      path,
      "--input-ipc-server=" + mpv_sock,
      "--image-display-duration=inf",
      "--idle=yes",
      "--no-terminal",
      "--on-all-workspaces",
  };
  // Hardware decoding is on unless the setting disables it.
  if (settings.hw != SP::PlayerHW_Disable) argv.push_back("--hwdec=yes");
  argv.push_back("--save-position-on-quit=yes");
  argv.push_back(
      "--script-opts=osc-timetotal=yes,osc-layout=bottombar,osc-title=${title},osc-showwindowed=yes,"
      "osc-seekbarstyle=bar,osc-visibility=auto");
  if (settings.ontop != 0) argv.push_back("--ontop");
  const auto g = geometry(settings.position);
  // Table entries are percentages, so {50, 50} becomes "--geometry=50%:50%".
  argv.push_back("--geometry=" + std::to_string(g.x) + "%:" + std::to_string(g.y) + "%");
  for (const auto& script : scripts) argv.push_back("--script=" + script);
  if (auto size = size_option(settings.size)) argv.push_back(*size);
  if (platform == Platform::Darwin) {
    argv.insert(argv.end(), {"--ontop-level=system", "--on-all-workspaces", "--macos-app-activation-policy=accessory"});
  }
  if (settings.hw == SP::PlayerHW_Force) argv.push_back("--macos-force-dedicated-gpu=yes");
  return argv;
}

}  // namespace mpv
