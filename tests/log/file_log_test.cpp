// The log file stays within two generations of a bounded size, and its tail is read from a line.

#include "log/log.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// Reads a whole file in binary mode, so line endings come back byte for byte.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Each test logs into a fresh temporary directory; TearDown closes the log even when a failed
// assertion ends a test early.
class FileLog : public testing::Test {
 protected:
  void TearDown() override { logging::close_file_log(); }

  test_support::TempDir dir;
  // path is built from dir, so dir must be declared before it.
  const std::string path = (dir.path() / "tolvex.log").string();
  const std::string previous = path + ".1";
};

TEST_F(FileLog, PastTheLimitKeepsOnePreviousGenerationAndTheNewestLines) {
  // With a 1000-byte limit, 200 records fill far more than two files, so rotation happens many
  // times and the oldest records must be gone.
  constexpr std::size_t limit = 1000;
  logging::open_file_log(path, limit);
  for (int i = 0; i < 200; ++i) logging::file_log(spdlog::level::info, "request " + std::to_string(i));
  logging::close_file_log();

  const auto current = read(path);
  const auto older = read(previous);
  // A file may pass the limit by the one record that crosses it.
  EXPECT_LE(current.size(), limit + 64);
  // The previous generation is rotated out only after reaching the limit, so it holds at least
  // limit bytes.
  EXPECT_GE(older.size(), limit);
  EXPECT_LE(older.size(), limit + 64);
  EXPECT_NE(current.find("request 199\n"), std::string::npos);
  // The last 12 bytes are exactly the last record, so nothing follows it in the current file.
  EXPECT_EQ(current.substr(current.size() - 12), "request 199\n");
  EXPECT_EQ(older.find("request 0\n"), std::string::npos) << "a third generation was kept";
  EXPECT_EQ(fs::exists(path + ".2"), false);
  // The two generations follow one another without a gap.
  const auto last_older = older.substr(older.rfind("request "), older.size() - older.rfind("request ") - 1);
  // first_current runs from the first "request " to the first newline, and substr(8) skips
  // "request " to leave the number, which must be one more than the last number in the older file.
  const auto first_current = current.substr(current.find("request "), current.find('\n') - current.find("request "));
  EXPECT_EQ(std::stoi(first_current.substr(8)), std::stoi(last_older.substr(8)) + 1);
}

TEST_F(FileLog, ReopeningCountsWhatTheFileHoldsAlready) {
  // 991 bytes already sit in the file: "first" is written into it and takes it past 1000, so it
  // rotates out with that file and "second" begins the new current file.
  write(path, std::string(990, 'x') + "\n");
  logging::open_file_log(path, 1000);
  logging::file_log(spdlog::level::info, "first");
  logging::file_log(spdlog::level::info, "second");
  logging::close_file_log();
  EXPECT_NE(read(previous).find("first"), std::string::npos);
  EXPECT_EQ(read(path).find("first"), std::string::npos);
  EXPECT_NE(read(path).find("second"), std::string::npos);
}

TEST_F(FileLog, TailStartsAtALineAndTakesTheNewestBytesOfBothGenerations) {
  // The tail counts bytes across both generations, newest first, then starts after the first
  // newline; for older "aaaa\nbb\n" plus "c\n" and bound 6, the last 6 bytes are "\nbb\nc\n",
  // which gives "bb\nc\n".
  const struct {
    const char* what;
    const char* older;  // nullptr: no previous generation
    const char* current;
    std::size_t limit;
    std::string expected;
  } cases[] = {
      {"short current file whole", nullptr, "a\nb\n", 100, "a\nb\n"},
      {"both whole", "a\nb\n", "c\n", 100, "a\nb\nc\n"},
      {"older cut at a line", "aaaa\nbb\n", "c\n", 6, "bb\nc\n"},
      {"older cut inside its last line", "aaaa\nbbbb\n", "c\n", 5, "c\n"},
      {"current alone fills the bound", "a\n", "xx\nyy\nzz\n", 7, "yy\nzz\n"},
      {"current exactly the bound", "a\n", "yy\nzz\n", 6, "yy\nzz\n"},
      {"one line longer than the bound", nullptr, "abcdefghij\n", 5, ""},
      // A character cut by the bound goes with the cut line.
      {"multibyte character at the cut", nullptr, "\xC3\xBC\xC3\xBC\nok\n", 5, "ok\n"},
      {"nothing there", nullptr, nullptr, 100, ""},
  };
  // Both files are removed first so no case inherits the previous case's generations.
  for (const auto& c : cases) {
    fs::remove(path);
    fs::remove(previous);
    if (c.older) write(previous, c.older);
    if (c.current) write(path, c.current);
    EXPECT_EQ(logging::read_file_log_tail(path, c.limit), c.expected) << c.what;
  }
}

}  // namespace
