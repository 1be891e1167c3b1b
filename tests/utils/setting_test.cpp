/*
 * Exercises the JSON settings store behind Setting against a temporary config directory from
 * TempConfig. It covers lazy creation, sorted four-space output with non-ASCII escaped, whole-file
 * replacement, skipped byte-identical writes, and malformed or over-nested files set aside as
 * .bad. It also covers type-checked getters that fall back to defaults and run overrides that are
 * never saved. Further tests cover the free helpers for the config directory, the child
 * environment, the locale, the subprocess runner, class-name formatting and notify_error.
 * SettingSaveFailure puts the directory on a read-only bind mount or a full tmpfs inside a private
 * mount namespace, showing that a failed save keeps the old file and posts an app_notify error.
 */
#include "bus/bus_helpers.h"
#include "support/recording_bus.h"
#include "support/temp_config.h"
#include "utils/setting.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

using SettingStore = TempConfig;
using ::testing::HasSubstr;

TEST_F(SettingStore, GetLeavesNoFileAndTheNextSetWritesBothKeysSorted) {
  // A get with a default answers from memory and remembers that default, but writes nothing; the
  // file only appears on the next set.
  EXPECT_EQ(Setting::get(SettingProperty::CheckUpdate, 1), 1);
  EXPECT_FALSE(std::filesystem::exists(settings_file()));
  Setting::set(SettingProperty::ApplicationPort, 53000);
  // The remembered CheckUpdate default is saved along with the set key. Keys come out in
  // alphabetical order, indented by four spaces, with no trailing newline.
  EXPECT_EQ(read(settings_file()), "{\n    \"ApplicationPort\": 53000,\n    \"CheckUpdate\": 1\n}");
}

TEST_F(SettingStore, FileBytesEscapeNonAsciiAndReadBackUnchanged) {
  const std::string name = "Wohnzimmer \xc3\xa9\xe6\x97\xa5 \xf0\x9f\x8e\xb5";  // é, 日, 🎵 (beyond U+FFFF)
  Setting::set(SettingProperty::DLNA_FriendlyName, name);
  // Arrays are laid out one element per line at the next indent level, as the expected bytes below
  // show.
  Setting::set(SettingProperty::Blocked_Interfaces, nlohmann::json::array({"eth1"}));
  EXPECT_EQ(read(settings_file()),
            "{\n    \"Blocked_Interfaces\": [\n        \"eth1\"\n    ],\n"
            "    \"DLNA_FriendlyName\": \"Wohnzimmer \\u00e9\\u65e5 \\ud83c\\udfb5\"\n}");
  // reload drops the in-memory map, so the get below parses the escaped file again and must give
  // back the original UTF-8 string.
  Setting::reload();
  EXPECT_EQ(Setting::get_friendly_name(), name);
}

// Two saves in a row leave only the settings file in the directory, so any temporary used while
// saving has been renamed or removed.
TEST_F(SettingStore, SaveReplacesTheFileWholeAndLeavesNoTemporaryBehind) {
  Setting::set(SettingProperty::CheckUpdate, 0);
  Setting::set(SettingProperty::CheckUpdate, 1);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(config_dir())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"tolvex_setting.json"});
}

TEST_F(SettingStore, ASetThatChangesNoByteLeavesTheFileAloneAnythingElseRewritesIt) {
  // A file's identity here is its inode plus its modification time in nanoseconds. Replacing the
  // file or writing to it changes one of them, so an unchanged pair means the file was not
  // touched.
  const auto identity = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(settings_file().c_str(), &st), 0);
    return std::pair(st.st_ino, st.st_mtim.tv_nsec + st.st_mtim.tv_sec * 1'000'000'000LL);
  };
  // In each case CheckUpdate is set to 0, `between` runs, and then the same value is set again.
  // `rewritten` says whether that second set must touch the file, and `file` is the content
  // expected afterwards.
  const struct {
    const char* name;
    std::function<void()> between;  // after the first set of CheckUpdate to 0
    bool rewritten;
    std::string file;
  } cases[] = {
      {"the same value again", [] {}, false, "{\n    \"CheckUpdate\": 0\n}"},
      {"a default remembered since", [] { Setting::get(SettingProperty::StartAtLogin, 1); }, true,
       "{\n    \"CheckUpdate\": 0,\n    \"StartAtLogin\": 1\n}"},
      {"the file changed from outside", [&] { std::ofstream(settings_file(), std::ios::binary) << "{\"CheckUpdate\": 1}"; },
       true, "{\n    \"CheckUpdate\": 0\n}"},
      {"the file removed", [&] { std::filesystem::remove(settings_file()); }, true, "{\n    \"CheckUpdate\": 0\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_settings("{}");
    Setting::set(SettingProperty::CheckUpdate, 0);
    c.between();
    // With no file, the value-initialized pair of inode 0 and time 0 is used, and any newly
    // created file compares unequal to it.
    const auto before = std::filesystem::exists(settings_file()) ? identity() : std::pair<ino_t, long long>();
    // set reports success even when it skips the write because the stored bytes already match.
    EXPECT_TRUE(Setting::set(SettingProperty::CheckUpdate, 0));
    EXPECT_EQ(identity() != before, c.rewritten);
    EXPECT_EQ(read(settings_file()), c.file);
  }
}

// Builds an object whose key a holds depth-1 nested arrays, so the document is depth levels deep
// counting the object; for depth 3 it gives {"a": [[]]}.
std::string nested_settings(int depth) {
  return "{\"a\": " + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
}

TEST_F(SettingStore, MalformedFileIsKeptAsideBeforeTheFirstSave) {
  // Too deep to walk safely: 20 000 levels overflowed the stack when the map was logged, and
  // its pretty-printed save grew without bound.
  for (const std::string& bad : {std::string("{not json"), std::string("[1, 2]"), nested_settings(65),
                                nested_settings(20'000)}) {
    // The inputs are text that is not JSON, JSON that is not an object, and nesting one level past
    // and far past the 64-level limit accepted below. The .bad copy from each round is deleted at
    // the end of the loop.
    write_settings(bad);
    // Content that cannot be used reads as an empty map, so get falls back to its default of 1 and
    // remembers it.
    EXPECT_EQ(Setting::get(SettingProperty::CheckUpdate, 1), 1);
    Setting::set(SettingProperty::StartAtLogin, 0);
    // The first save moves the bad bytes aside, unchanged, to tolvex_setting.json.bad before
    // writing the new file, so the user's text is not lost.
    EXPECT_EQ(read(config_dir() / "tolvex_setting.json.bad"), bad);
    EXPECT_EQ(read(settings_file()), "{\n    \"CheckUpdate\": 1,\n    \"StartAtLogin\": 0\n}");
    std::filesystem::remove(config_dir() / "tolvex_setting.json.bad");
  }
}

// 64 levels, counting the outer object, is the deepest accepted. The map loads whole, saves back
// with the nested value unchanged, and produces no .bad file.
TEST_F(SettingStore, NestingUpToTheCapLoadsAndSavesAsItCame) {
  write_settings(nested_settings(64));
  EXPECT_EQ(Setting::get_all(), nlohmann::json::parse(nested_settings(64)));
  Setting::set(SettingProperty::CheckUpdate, 0);
  EXPECT_EQ(parse_settings(read(settings_file())).at("a"), nlohmann::json::parse(nested_settings(64)).at("a"));
  EXPECT_FALSE(std::filesystem::exists(config_dir() / "tolvex_setting.json.bad"));
}

TEST_F(SettingStore, UnknownKeysSurviveASave) {
  // Keys that no SettingProperty names are kept through a save and rewritten with their nested
  // structure and indentation intact.
  write_settings(R"({"SomethingElse": {"a": [1, 2]}, "CheckUpdate": 0})");
  Setting::set(SettingProperty::StartAtLogin, 1);
  EXPECT_THAT(read(settings_file()), HasSubstr("\"SomethingElse\": {\n        \"a\": [\n            1,"));
}

// One table row: the raw file content, followed by what get_port, get_friendly_name and
// get_string_list must return for it.
struct WrongKind {
  std::string file;
  int port;
  std::string name_prefix;
  std::vector<std::string> blocked;
};

class SettingWrongKinds : public TempConfig, public ::testing::WithParamInterface<WrongKind> {};

TEST_P(SettingWrongKinds, ReadAsTheKeysDefault) {
  write_settings(GetParam().file);
  EXPECT_EQ(Setting::get_port(), GetParam().port);
  EXPECT_THAT(Setting::get_friendly_name(), ::testing::StartsWith(GetParam().name_prefix));
  EXPECT_EQ(Setting::get_string_list(SettingProperty::Blocked_Interfaces), GetParam().blocked);
}

// Only the first row has the right kinds. In the others, a string port or one of 70000 or -1 reads
// as 0. A non-string name reads as the host-based Tolvex( default. A string, an object or a list
// holding a non-string reads as an empty interface list.
INSTANTIATE_TEST_SUITE_P(
    Table, SettingWrongKinds,
    ::testing::Values(
        WrongKind{R"({"ApplicationPort": 8080, "DLNA_FriendlyName": "Den", "Blocked_Interfaces": ["a"]})", 8080, "Den",
                  {"a"}},
        WrongKind{R"({"ApplicationPort": "8080", "DLNA_FriendlyName": ["x"], "Blocked_Interfaces": "eth0"})", 0,
                  "Tolvex(", {}},
        WrongKind{R"({"ApplicationPort": 70000, "DLNA_FriendlyName": 5, "Blocked_Interfaces": [1, "b"]})", 0,
                  "Tolvex(", {}},
        WrongKind{R"({"ApplicationPort": -1, "DLNA_FriendlyName": null, "Blocked_Interfaces": {}})", 0, "Tolvex(",
                  {}}));

TEST_F(SettingStore, FriendlyNameDefaultsToHostAndTemporaryNameWins) {
  char host[256] = {};
  // The buffer is zero-filled and one byte is kept back, so the name stays terminated even if
  // gethostname truncates it.
  gethostname(host, sizeof(host) - 1);
  EXPECT_EQ(Setting::get_friendly_name(), "Tolvex(" + std::string(host) + ")");
  Setting::set(SettingProperty::CheckUpdate, 1);  // the default name is saved with the next set
  EXPECT_THAT(read(settings_file()), HasSubstr("\"DLNA_FriendlyName\": \"Tolvex("));
  // A temporary name takes precedence over the stored one, and setting it back to empty restores
  // the stored or default name.
  Setting::set_temp_friendly_name("Tolvex(0042)");
  EXPECT_EQ(Setting::get_friendly_name(), "Tolvex(0042)");
  Setting::set_temp_friendly_name("");
  EXPECT_EQ(Setting::get_friendly_name(), "Tolvex(" + std::string(host) + ")");
}

TEST_F(SettingStore, RunOverridesComeFirstAndAreNeverSaved) {
  write_settings(R"({"ApplicationPort": 5000, "DLNA_FriendlyName": "Saved"})");
  Setting::set_temp_friendly_name("Tolvex(0042)");
  // Run overrides are given with designated initializers and take precedence over both the
  // temporary name and the stored values.
  Setting::set_run_overrides({.friendly_name = "Kitchen", .port = 49321, .interfaces = std::vector<std::string>{"lo"}});
  EXPECT_EQ(Setting::get_friendly_name(), "Kitchen");
  EXPECT_EQ(Setting::get_port(), 49321);
  Setting::set(SettingProperty::CheckUpdate, 0);
  const auto saved = nlohmann::json::parse(read(settings_file()));
  EXPECT_EQ(saved.at("ApplicationPort"), 5000);
  EXPECT_EQ(saved.at("DLNA_FriendlyName"), "Saved");
  // Neither interface list reaches the file, so the interfaces override stays out of storage just
  // as the name and port overrides do.
  EXPECT_FALSE(saved.contains("Blocked_Interfaces") || saved.contains("Additional_Interfaces")) << saved.dump();

  // Empty overrides fall back in order: first the temporary name, then the stored port and name.
  Setting::set_run_overrides({});
  EXPECT_EQ(Setting::get_friendly_name(), "Tolvex(0042)");
  EXPECT_EQ(Setting::get_port(), 5000);
  Setting::set_temp_friendly_name("");
}

TEST_F(SettingStore, UsnIsAVersion4UuidSavedOnceAndRenewedOnRefresh) {
  // The pattern requires lowercase hex, a version digit of 4, and a variant digit of 8, 9, a or b.
  const std::regex uuid4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const auto first = Setting::get_usn();
  EXPECT_TRUE(std::regex_match(first, uuid4)) << first;
  // The first call makes the USN and saves it. A repeated call returns it from memory and leaves
  // the file's write time unchanged.
  const auto saved = read(settings_file());
  const auto mtime = std::filesystem::last_write_time(settings_file());
  EXPECT_EQ(Setting::get_usn(), first);
  EXPECT_EQ(std::filesystem::last_write_time(settings_file()), mtime);
  EXPECT_THAT(saved, HasSubstr(first));
  // get_usn(true) makes a new UUID and saves it in place of the old one.
  const auto renewed = Setting::get_usn(true);
  EXPECT_NE(renewed, first);
  EXPECT_THAT(read(settings_file()), HasSubstr(renewed));
}

TEST_F(SettingStore, ServerTokenEndsWithTheVersion) {
  const auto token = Setting::get_server_info();
  // The Server token has the form system/version UPnP/1.0 Tolvex/version, and it ends with the
  // program's own version.
  EXPECT_THAT(token, ::testing::MatchesRegex(".+/.+ UPnP/1\\.0 Tolvex/.+"));
  EXPECT_THAT(token, ::testing::EndsWith("Tolvex/" + Setting::get_version()));
}

TEST_F(SettingStore, ConcurrentSettersLeaveAConsistentFile) {
  std::vector<std::thread> threads;
  // Four threads each set their own key 50 times. If saves interleaved, the file could be torn or
  // lose a later value, so each key must end at its last value, 49, in a file that still parses.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) Setting::set("Key" + std::to_string(t), i);
    });
  }
  for (auto& th : threads) th.join();
  const auto parsed = nlohmann::json::parse(read(settings_file()));
  for (int t = 0; t < 4; ++t) EXPECT_EQ(parsed.at("Key" + std::to_string(t)), 49);
}

TEST(SettingDir, FollowsXdgConfigHomeElseHomeConfig) {
  // On other platforms XDG_CONFIG_HOME wins over HOME/.config. On Darwin the directory sits under
  // HOME/Library/Application Support.
  EXPECT_EQ(setting_dir_for(Platform::Others, {{"XDG_CONFIG_HOME", "/x/cfg"}, {"HOME", "/home/u"}}), "/x/cfg/Tolvex");
  EXPECT_EQ(setting_dir_for(Platform::Others, {{"HOME", "/home/u"}}), "/home/u/.config/Tolvex");
  EXPECT_EQ(setting_dir_for(Platform::Darwin, {{"HOME", "/Users/u"}}), "/Users/u/Library/Application Support/Tolvex");
}

TEST(ChildEnvironment, LibraryPathIsRestoredOrDropped) {
  // Without LD_LIBRARY_PATH_ORIG the library path is dropped. With it, LD_LIBRARY_PATH takes the
  // saved value and the _ORIG entry stays.
  EXPECT_EQ(clean_child_env({{"LD_LIBRARY_PATH", "/opt/app/lib"}, {"PATH", "/bin"}}),
            (Environment{{"PATH", "/bin"}}));
  EXPECT_EQ(clean_child_env({{"LD_LIBRARY_PATH", "/opt/app/lib"}, {"LD_LIBRARY_PATH_ORIG", "/usr/lib"}}),
            (Environment{{"LD_LIBRARY_PATH", "/usr/lib"}, {"LD_LIBRARY_PATH_ORIG", "/usr/lib"}}));
  setenv("LD_LIBRARY_PATH", "/opt/app/lib", 1);
  unsetenv("LD_LIBRARY_PATH_ORIG");
  // get_system_env applies the same cleaning to this process's own environment.
  EXPECT_EQ(Setting::get_system_env().count("LD_LIBRARY_PATH"), 0u);
  unsetenv("LD_LIBRARY_PATH");
}

TEST(Locale, FromLanguageThenLang) {
  // With no variables set the locale is en_US, and LANG loses its encoding suffix. LANGUAGE takes
  // precedence over LANG, using its first colon-separated entry; set but empty, it yields an empty
  // locale.
  EXPECT_EQ(locale_from_env({}), "en_US");
  EXPECT_EQ(locale_from_env({{"LANG", "fr_FR.UTF-8"}}), "fr_FR");
  EXPECT_EQ(locale_from_env({{"LANGUAGE", "zh_CN:en_US"}, {"LANG", "de_DE"}}), "zh_CN");
  EXPECT_EQ(locale_from_env({{"LANGUAGE", ""}, {"LANG", "de_DE"}}), "");
}

TEST(SystemShell, RunsTheProgramDirectlyAndTrimsItsOutput) {
  // printf turns the escaped newline into a real one, and the captured output is trimmed of
  // surrounding blanks and that newline.
  EXPECT_EQ(Setting::system_shell({"printf", "  hello world \\n"}), (std::pair<int, std::string>{0, "hello world"}));
  // The program's exit status is returned as the first member.
  EXPECT_EQ(Setting::system_shell({"sh", "-c", "exit 3"}).first, 3);
  // An argument is never interpreted by a shell.
  EXPECT_EQ(Setting::system_shell({"echo", "$(id); rm -rf /nonexistent"}).second, "$(id); rm -rf /nonexistent");
  // A program that cannot be started throws, and so does output that is not valid UTF-8, such as
  // the single byte printf writes for octal 377.
  EXPECT_THROW(Setting::system_shell({"/nonexistent/program"}), std::exception);
  EXPECT_THROW(Setting::system_shell({"printf", "\\377"}), std::exception);
}

TEST(FormatClassName, InsertsBlanksBeforeWordCapitals) {
  // A blank goes only before a non-initial capital that is followed by a lowercase letter. So
  // MyHTTPPlayer splits only before the P of Player, and runs of capitals stay together.
  const std::vector<std::pair<std::string, std::string>> table = {
      {"MPVRenderer", "MPV Renderer"}, {"DLNAProtocol", "DLNA Protocol"}, {"DLNAHandler", "DLNA Handler"},
      {"AabcBabc", "Aabc Babc"},       {"Renderer", "Renderer"},         {"MyHTTPPlayer", "MyHTTP Player"},
      {"A", "A"},                      {"", ""},
  };
  for (const auto& [in, out] : table) EXPECT_EQ(format_class_name(std::string_view(in)), out) << in;
  struct MPVRenderer {
    virtual ~MPVRenderer() = default;
  };
  // The overload taking an object formats the name of the object's class.
  EXPECT_EQ(format_class_name(MPVRenderer{}), "MPV Renderer");
}

TEST(NotifyError, FailureBecomesAnErrorNotificationAndNoResult) {
  std::vector<std::string> notes;
  int owner = 0;
  bus::global().subscribe("app_notify", &owner, "notification", bus::typed([&](std::string title, std::string text) {
                            notes.push_back(title + ": " + text);
                          }));
  // notify_error runs the callable and returns its value in an optional. On an exception it
  // returns empty and posts app_notify with title Error, using the given message or, without one,
  // the exception's what().
  auto failed = notify_error([]() -> int { throw std::runtime_error("mkdir failed"); },
                             std::string("Cannot create custom plugin dir."));
  auto ok = notify_error([] { return 7; });
  auto plain = notify_error([] { throw std::runtime_error("plain failure"); });
  bus::global().unsubscribe("app_notify", &owner, "notification");
  EXPECT_FALSE(failed.has_value());
  EXPECT_EQ(ok, 7);
  EXPECT_FALSE(plain);
  EXPECT_EQ(notes, (std::vector<std::string>{"Error: Cannot create custom plugin dir.", "Error: plain failure"}));
}

// The configuration directory on a mount of its own, in a mount namespace private to this test
// process (each test runs in a process of its own), so nothing reaches the host's mounts.
class SettingSaveFailure : public TempConfig {
 protected:
  // unshare gives this process its own mount table. Marking / recursively private keeps the mounts
  // made below from propagating back to the host.
  void SetUp() override {
    TempConfig::SetUp();
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << "a private mount namespace needs root: " << std::strerror(errno);
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
    // The directory must exist to serve as a mount point.
    std::filesystem::create_directories(config_dir());
  }
  void TearDown() override {
    // MNT_DETACH unmounts even if something still holds the directory open, so the base teardown
    // can then remove it.
    if (mounted) ::umount2(config_dir().c_str(), MNT_DETACH);
    TempConfig::TearDown();
  }

  void make_read_only() {
    // The directory is bind-mounted onto itself and that bind is then remounted read-only, since a
    // bind mount takes the read-only flag only through the remount.
    ASSERT_EQ(::mount(config_dir().c_str(), config_dir().c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    mounted = true;
    ASSERT_EQ(::mount(nullptr, config_dir().c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
        << std::strerror(errno);
  }
  // A 64 KiB tmpfs holding the settings file and a filler that takes every block left.
  void make_full(const std::string& settings) {
    ASSERT_EQ(::mount("tmpfs", config_dir().c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
    mounted = true;
    // The settings are written before the filler so that they fit.
    std::ofstream(settings_file(), std::ios::binary) << settings;
    std::FILE* filler = std::fopen((config_dir() / "filler").c_str(), "wb");
    ASSERT_NE(filler, nullptr);
    const std::string block(4096, 'f');
    // The filler takes 4 KiB blocks until a short write, leaving the filesystem with no free
    // block.
    while (std::fwrite(block.data(), 1, block.size(), filler) == block.size()) {
    }
    std::fclose(filler);
    // Reloads so the store reads the settings file placed on the fresh mount.
    Setting::reload();
  }
  void release() {
    // Detaching the mount exposes the directory underneath, which is writable again.
    ASSERT_EQ(::umount2(config_dir().c_str(), MNT_DETACH), 0) << std::strerror(errno);
    mounted = false;
  }

  bool mounted = false;
};

// Sorted, so the comparison does not depend on directory order.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(SettingSaveFailure, AReadOnlyDirectoryKeepsTheFileAndTellsTheUser) {
  const std::string before = "{\n    \"CheckUpdate\": 1\n}";
  write_settings(before);
  make_read_only();
  RecordingBus notes{{"app_notify"}};

  // Both the single set and replace_all report failure, and each posts its own notification, hence
  // the two calls counted below.
  EXPECT_FALSE(Setting::set(SettingProperty::StartAtLogin, 1));
  EXPECT_FALSE(Setting::replace_all({{"CheckUpdate", 0}}));

  EXPECT_EQ(read(settings_file()), before);
  EXPECT_EQ(names_in(config_dir()), std::vector<std::string>{"tolvex_setting.json"});
  ASSERT_EQ(notes.calls().size(), 2u);
  EXPECT_THAT(notes.texts()[0], ::testing::MatchesRegex("app_notify Error, Cannot save the settings: .*Read-only file system.*"));
  EXPECT_EQ(Setting::get(SettingProperty::CheckUpdate), 0);  // the program goes on with the change
}

TEST_F(SettingSaveFailure, AFullDiskKeepsTheFileLeavesNoTemporaryAndTheNextSaveCatchesUp) {
  const std::string before = "{\n    \"CheckUpdate\": 1\n}";
  make_full(before);
  RecordingBus notes{{"app_notify"}};

  // A 32 KiB name cannot fit in the space left, so writing the new content fails.
  EXPECT_FALSE(Setting::set(SettingProperty::DLNA_FriendlyName, std::string(32 * 1024, 'n')));

  EXPECT_EQ(read(settings_file()), before);
  // Only the filler and the old file remain, so the partly written temporary was removed.
  EXPECT_EQ(names_in(config_dir()), (std::vector<std::string>{"filler", "tolvex_setting.json"}));
  ASSERT_EQ(notes.calls().size(), 1u);
  EXPECT_THAT(notes.texts()[0], ::testing::MatchesRegex("app_notify Error, Cannot save the settings: .*No space left.*"));

  std::filesystem::remove(config_dir() / "filler");
  // Once space is freed, the next save also writes the earlier unsaved name along with the new
  // key.
  EXPECT_TRUE(Setting::set(SettingProperty::StartAtLogin, 0));
  const auto saved = parse_settings(read(settings_file()));
  EXPECT_EQ(saved.at("DLNA_FriendlyName").get<std::string>().size(), 32u * 1024);
  EXPECT_EQ(saved.at("StartAtLogin"), 0);
}

TEST_F(SettingSaveFailure, AMalformedFileThatCannotBeKeptAsideIsNotOverwritten) {
  write_settings("{not json");
  make_read_only();
  // The bad file cannot be moved aside on a read-only directory, so the save is refused rather
  // than overwriting the user's text.
  EXPECT_FALSE(Setting::set(SettingProperty::CheckUpdate, 0));
  EXPECT_EQ(read(settings_file()), "{not json");
  release();
  // After release the first save moves the text to .bad and writes both the earlier in-memory
  // change and the new key.
  EXPECT_TRUE(Setting::set(SettingProperty::StartAtLogin, 0));
  EXPECT_EQ(read(config_dir() / "tolvex_setting.json.bad"), "{not json");
  EXPECT_EQ(read(settings_file()), "{\n    \"CheckUpdate\": 0,\n    \"StartAtLogin\": 0\n}");
}
