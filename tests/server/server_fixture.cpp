/*
 * Keeps one configuration home for the whole test program: SetUp creates it and opens the file log
 * inside it, TearDown closes the log before dropping the home, and dir(), log_file() and
 * log_text() work only between the two. write_file and read_file move whole files as raw bytes.
 */
#include "server_fixture.h"

#include "log/log.h"
#include "utils/setting.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace test {
namespace fs = std::filesystem;

namespace {
// A function-local static, so it is ready whenever the environment first reaches it.
std::unique_ptr<test_support::ConfigHome>& config_dir() {
  static std::unique_ptr<test_support::ConfigHome> dir;
  return dir;
}
}  // namespace

void ConfigEnvironment::SetUp() {
  config_dir() = std::make_unique<test_support::ConfigHome>();
  fs::create_directories(log_file().parent_path());
  logging::open_file_log(log_file().string());
}

void ConfigEnvironment::TearDown() {
  logging::close_file_log();
  config_dir().reset();
}

fs::path ConfigEnvironment::dir() { return config_dir()->path(); }

std::string ConfigEnvironment::log_text() { return read_file(log_file()); }

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace test
