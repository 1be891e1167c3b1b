// The plugin manager with real plugin libraries in a fresh configuration directory: what is
// listed, what is reported, what is selected, and what happens to each broken plugin file.

#include "support/recording_bus.h"
#include "support/temp_config.h"
#include "tolvex/plugin.h"
#include "tolvex/plugin_manager.h"
#include "tolvex_protocol/dlna/dlna_protocol.h"
#include "tolvex_renderer/mpv/mpv_renderer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Directory of the built fixture libraries, given by the FIXTURES definition; put() copies
// "<fixture>.so" from here.
const fs::path kFixtures = FIXTURES;
// The exact bus text of one load failure. Tests compare bus.texts() against a vector of copies, so
// each failure must be notified exactly once.
const std::string kLoadError = "app_notify ERROR, Custom plugin load error.";

// One file to put into a plugin directory: a fixture library, or a text.
struct PluginFile {
  std::string dir;   // "renderer" or "protocol"
  std::string name;  // the file name there
  // When non-empty, the file is a copy of this fixture library and text is ignored.
  std::string fixture = "";
  // Written byte for byte when no fixture is named, so it can hold bytes that are not valid UTF-8.
  std::string text = "";
};

// Each test puts its files first and then calls build() once. The listing, the loading output and
// the notifications checked afterwards all come from that one construction.
class PluginManagerTest : public TempConfig {
 protected:
  // Creates the "renderer" or "protocol" directory under the configuration directory when needed.
  // Copying overwrites, so putting the same name twice keeps the later file.
  void put(const PluginFile& file) {
    const auto dir = config_dir() / file.dir;
    fs::create_directories(dir);
    if (!file.fixture.empty()) {
      fs::copy_file(kFixtures / (file.fixture + ".so"), dir / file.name, fs::copy_options::overwrite_existing);
    } else {
      // Binary mode, so the text's bytes reach the file unchanged.
      std::ofstream(dir / file.name, std::ios::binary) << file.text;
    }
  }

  // Builds the manager with the built-in defaults, keeping what it printed and logged.
  TolvexPluginManager& build() {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // Both captures are open around this construction, so everything the manager prints while
    // listing plugins ends up in stdout_text or stderr_text. The MPV renderer and the DLNA
    // protocol are passed as the defaults, which every test expects to be the first entry of each
    // list.
    manager = std::make_unique<TolvexPluginManager>(
        tolvex::default_plugin(std::make_shared<mpv::MPVRenderer>()),
        tolvex::default_plugin(std::make_shared<protocol::DLNAProtocol>()));
    // Reading a capture also ends it, so output after build() goes to the console again unless a
    // test captures it anew.
    stdout_text = ::testing::internal::GetCapturedStdout();
    stderr_text = ::testing::internal::GetCapturedStderr();
    return *manager;
  }

  // Keeps list order, so comparing with an expected vector checks the order of the titles as well
  // as which titles there are.
  static std::vector<std::string> titles(const std::vector<TolvexPlugin>& list) {
    std::vector<std::string> out;
    for (const auto& record : list) out.push_back(record.title);
    return out;
  }

  // The title the manager saved as the last choice for that setting key.
  std::string stored(SettingKey key) { return Setting::get_string(key, ""); }

  // Only these three topics are recorded. Each record reads as the topic, a space and the
  // argument, e.g. "fixture_made FixtureRenderer".
  RecordingBus bus{{"app_notify", "fixture_made", "fixture_command"}};
  // Held by the fixture, so the reference that build() returns stays valid for the whole test.
  std::unique_ptr<TolvexPluginManager> manager;
  std::string stdout_text;
  std::string stderr_text;
};

TEST_F(PluginManagerTest, WithoutPluginFilesOnlyTheDefaultsAreListedAndReported) {
  auto& plugins = build();

  EXPECT_EQ(titles(plugins.renderer_list), std::vector<std::string>{"MPV Renderer"});
  EXPECT_EQ(titles(plugins.protocol_list), std::vector<std::string>{"DLNA Protocol"});
  // ordered_json keeps the key order, so comparing dump() strings also checks that get_info()
  // emits its fields in this order.
  nlohmann::ordered_json expected = nlohmann::ordered_json::parse(R"([
    {"default": true, "protocol": "", "title": "MPV Renderer", "renderer": "", "platform": "darwin,win32,linux",
     "version": "", "author": "", "desc": "Tolvex default plugin"},
    {"default": true, "protocol": "", "title": "DLNA Protocol", "renderer": "", "platform": "darwin,win32,linux",
     "version": "", "author": "", "desc": "Tolvex default plugin"}])");
  // Default records carry the program's version, which is filled in at run time instead of being
  // written into the expected text.
  for (auto& record : expected) record["version"] = Setting::get_version();
  EXPECT_EQ(plugins.get_info().dump(), expected.dump());

  // The directories code is loaded from are the user's alone, each with its marker.
  for (const char* dir : {"renderer", "protocol"}) {
    // Zero-initialised, so a failed stat leaves no stale mode behind before the ASSERT stops the
    // loop.
    struct stat info {};
    ASSERT_EQ(::stat((config_dir() / dir).c_str(), &info), 0) << dir;
    // Only the permission bits are compared: 0700 means the owner alone may read, write and enter
    // the directory.
    EXPECT_EQ(info.st_mode & 0777, 0700u) << dir;
    EXPECT_TRUE(fs::is_regular_file(config_dir() / dir / "__init__")) << dir;
  }
  // A clean start notifies nothing on any of the recorded topics.
  EXPECT_THAT(bus.texts(), IsEmpty());
}

TEST_F(PluginManagerTest, APluginIsListedWithItsMetadataAndMadeOnlyWhenChosen) {
  put({"renderer", "renderer_full.so", "renderer_full"});
  put({"protocol", "protocol_full.so", "protocol_full"});
  auto& plugins = build();

  // Plugins from files come after the default in each list.
  EXPECT_EQ(titles(plugins.renderer_list), (std::vector<std::string>{"MPV Renderer", "Fixture Renderer"}));
  EXPECT_EQ(titles(plugins.protocol_list), (std::vector<std::string>{"DLNA Protocol", "Fixture Protocol"}));
  // get_info() lists the renderers and then the protocols: [0] MPV, [1] Fixture Renderer, [2]
  // DLNA, [3] Fixture Protocol. Only non-default records carry a "type" field, and the other
  // fields come from the file's metadata tags.
  EXPECT_EQ(plugins.get_info()[1].dump(),
            R"({"default":false,"protocol":"","title":"Fixture Renderer","renderer":"FixtureRenderer",)"
            R"("platform":"linux","version":"2.5","author":"A. Tester","desc":"A renderer for tests",)"
            R"("type":"renderer"})");
  EXPECT_EQ(plugins.get_info()[3]["type"], "protocol");
  // The loading report prints each tag with its key padded to ten characters, in the tag_line
  // format.
  EXPECT_THAT(stdout_text, HasSubstr("<Load Plugin from renderer_full\nrenderer  : FixtureRenderer\n"
                                     "title     : Fixture Renderer\nplatform  : linux\n"));
  EXPECT_THAT(stdout_text, HasSubstr("Load plugin FixtureRenderer done />\n\n"));
  // Listing reads metadata only; no instance exists until get_renderer asks for one.
  EXPECT_EQ(bus.count("fixture_made FixtureRenderer"), 0) << "made before it was chosen";

  ::testing::internal::CaptureStdout();
  // Choosing makes the instance, saves the title and prints which plugin is used.
  auto chosen = plugins.get_renderer("Fixture Renderer");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "using plugin: Fixture Renderer\n");
  ASSERT_TRUE(chosen);
  EXPECT_EQ(stored(SettingProperty::Tolvex_Renderer), "Fixture Renderer");
  // A second request returns the same pointer, and the count below shows the constructor ran only
  // once.
  EXPECT_EQ(plugins.get_renderer("Fixture Renderer"), chosen) << "one instance per run";
  EXPECT_EQ(bus.count("fixture_made FixtureRenderer"), 1);

  // The plugin's code runs in this process and meets it on the one bus.
  chosen->set_media_url("http://10.0.0.9/a.mp4", "0");
  // The count proves the call reached the plugin's own method.
  EXPECT_EQ(bus.count("fixture_command set_media_url http://10.0.0.9/a.mp4"), 1);
  // Protocols are made on request in the same way.
  EXPECT_TRUE(plugins.get_protocol("Fixture Protocol"));
  EXPECT_EQ(bus.count("fixture_made FixtureProtocol"), 1);
}

// One listing scenario: the files to put, the renderer titles expected after the default, and
// substrings that stderr must contain.
struct ListingCase {
  const char* name;
  std::vector<PluginFile> files;
  std::vector<std::string> renderers;  // after the default
  std::vector<std::string> log;        // lines that must appear
};

// Lets gtest print a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const ListingCase& c, std::ostream* os) { *os << c.name; }

class Listing : public PluginManagerTest, public ::testing::WithParamInterface<ListingCase> {};

TEST_P(Listing, ListsWhatPassesItsChecks) {
  for (const auto& file : GetParam().files) put(file);
  auto& plugins = build();

  auto expected = GetParam().renderers;
  // The default always heads the list, so cases name only what follows it.
  expected.insert(expected.begin(), "MPV Renderer");
  EXPECT_EQ(titles(plugins.renderer_list), expected);
  for (const auto& line : GetParam().log) EXPECT_THAT(stderr_text, HasSubstr(line));
  // Rejected or skipped files in these cases are logged but not notified as load errors.
  EXPECT_THAT(bus.texts(), IsEmpty()) << "none of these is a load error";
}

// A missing or split title lists the plugin as "None". A missing or foreign platform keeps the
// plugin out with two log lines. Spaces around a title stay. The marker "__init__", a ".so.bak"
// file and a file named just ".so" are skipped silently. The test name comes from each case's
// name.
INSTANTIATE_TEST_SUITE_P(
    Metadata, Listing,
    ::testing::Values(
        ListingCase{"no_title_is_None", {{"renderer", "untitled.so", "renderer_untitled"}}, {"None"}, {}},
        ListingCase{"no_platform_is_never_listed",
                    {{"renderer", "np.so", "renderer_no_platform"}},
                    {},
                    {"ERROR:main:No Platform support platform: none", "ERROR:main:No Platform is not suit for this system."}},
        ListingCase{"another_platform_is_not_listed",
                    {{"renderer", "else.so", "renderer_elsewhere"}},
                    {},
                    {"Elsewhere support platform: darwin,win32", "Elsewhere is not suit for this system."}},
        ListingCase{"spaces_around_the_title_stay", {{"renderer", "sp.so", "renderer_spaced"}}, {" Spaced Title "}, {}},
        ListingCase{"a_title_split_over_two_lines_is_ignored", {{"renderer", "split.so", "split_title"}}, {"None"}, {}},
        ListingCase{"a_class_the_library_does_not_make",
                    {{"renderer", "other.so", "renderer_other_class"}},
                    {},
                    {"other makes FixtureRenderer, not the OtherRenderer its metadata names"}},
        ListingCase{"the_marker_and_other_names_are_not_plugins",
                    {{"renderer", "__init__", "renderer_full"},
                     {"renderer", "renderer_full.so.bak", "renderer_full"},
                     {"renderer", ".so", "renderer_full"}},
                    {},
                    {}},
        ListingCase{"a_text_without_tags",
                    {{"renderer", "notes.so", "", "just some notes"}},
                    {},
                    {"ERROR:main:Cannot find any plugin in notes"}}),
    [](const auto& info) { return std::string(info.param.name); });

// One broken file, and a substring that the failure's log line must contain.
struct FailureCase {
  const char* name;
  PluginFile file;
  std::string log;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class LoadFailure : public PluginManagerTest, public ::testing::WithParamInterface<FailureCase> {};

// Each is left out, logged once with its reason and notified; the defaults run.
TEST_P(LoadFailure, IsLeftOutLoggedAndNotified) {
  // Put before build(), since build() is where the file is read and rejected.
  put(GetParam().file);
  auto& plugins = build();

  EXPECT_EQ(titles(plugins.renderer_list), std::vector<std::string>{"MPV Renderer"});
  EXPECT_THAT(stderr_text, HasSubstr(GetParam().log));
  // Exactly one notification for the one broken file.
  EXPECT_EQ(bus.texts(), std::vector<std::string>{kLoadError});
  // The default renderer can still be chosen and made.
  EXPECT_TRUE(plugins.get_renderer("MPV Renderer"));
}

// A title whose bytes are not UTF-8, a text with tags that is no library, a library exporting no
// factory, and one exporting ABI 998.
INSTANTIATE_TEST_SUITE_P(
    Files, LoadFailure,
    ::testing::Values(
        FailureCase{"not_utf8", {"renderer", "bad.so", "", "<tolvex.title>\xff\xfe</tolvex.title>"},
                    "the title entry is not UTF-8"},
        FailureCase{"tags_but_no_library",
                    {"renderer", "fake.so", "", "<tolvex.renderer>R</tolvex.renderer>\n<tolvex.platform>linux</tolvex.platform>"},
                    "cannot load"},
        FailureCase{"no_factory", {"renderer", "nf.so", "broken_no_factory"}, "exports no tolvex_plugin_create"},
        FailureCase{"another_abi_exported",
                    {"renderer", "abi.so", "broken_abi_symbol"},
                    "is built for plugin ABI 998, and this Tolvex loads ABI " + std::to_string(TOLVEX_PLUGIN_ABI) + " only"}),
    [](const auto& info) { return std::string(info.param.name); });

// A directory and a dangling symlink named like plugins each count as a read error and are
// notified once, two notifications in all.
TEST_F(PluginManagerTest, AFileThatIsMissingOrNotAFileIsAReadError) {
  fs::create_directories(config_dir() / "renderer" / "folder.so");
  // The link points into root at a file that is never created.
  fs::create_symlink(root / "nowhere.so", config_dir() / "renderer" / "gone.so");
  auto& plugins = build();

  EXPECT_EQ(titles(plugins.renderer_list), std::vector<std::string>{"MPV Renderer"});
  EXPECT_THAT(stderr_text, HasSubstr("folder.so is not a regular file"));
  EXPECT_THAT(stderr_text, HasSubstr("cannot read " + (config_dir() / "renderer" / "gone.so").string()));
  EXPECT_EQ(bus.texts(), (std::vector<std::string>{kLoadError, kLoadError}));
}

TEST_F(PluginManagerTest, APluginOfAnotherAbiIsRefusedBeforeItIsOpened) {
  const auto marker = root / "opened";
  ::setenv("TOLVEX_FIXTURE_LOADED", marker.c_str(), 1);
  // The fixture's loading constructor appends "loaded\n" to the marker file whenever a library is
  // opened.
  put({"renderer", "old.so", "broken_foreign_abi"});
  put({"renderer", "nf.so", "broken_no_factory"});  // same code, ABI of this program: opened
  // The variable is set only while build() runs, so libraries opened later cannot write to the
  // marker.
  auto& plugins = build();
  ::unsetenv("TOLVEX_FIXTURE_LOADED");

  EXPECT_EQ(titles(plugins.renderer_list), std::vector<std::string>{"MPV Renderer"});
  EXPECT_THAT(stderr_text, HasSubstr("old.so is built for plugin ABI 999, and this Tolvex loads ABI " +
                                        std::to_string(TOLVEX_PLUGIN_ABI) + " only"));
  // One line only: nf.so was opened and then rejected for having no factory, while old.so was
  // refused before it was opened.
  EXPECT_EQ(read(marker), "loaded\n") << "only the library of this ABI may have been opened";
}

// A library whose factory fails, the title it is listed under, and the reason expected in the log.
struct InstanceCase {
  const char* name;
  const char* fixture;
  const char* title;
  std::string log;
};

void PrintTo(const InstanceCase& c, std::ostream* os) { *os << c.name; }

class InstanceFailure : public PluginManagerTest, public ::testing::WithParamInterface<InstanceCase> {};

// Listed, but chosen it cannot be made: the default takes its place and says so.
TEST_P(InstanceFailure, FallsBackToTheDefault) {
  put({"renderer", "p.so", GetParam().fixture});
  auto& plugins = build();
  // The metadata is valid, so the plugin is listed; the failure shows only when an instance is
  // requested.
  ASSERT_EQ(titles(plugins.renderer_list), (std::vector<std::string>{"MPV Renderer", GetParam().title}));

  ::testing::internal::CaptureStderr();
  auto chosen = plugins.get_renderer(GetParam().title);
  const auto log = ::testing::internal::GetCapturedStderr();

  // The default's instance is returned, and its title, not the requested one, is saved.
  EXPECT_EQ(chosen, plugins.renderer_list[0].plugin_instance.renderer);
  EXPECT_EQ(stored(SettingProperty::Tolvex_Renderer), "MPV Renderer");
  EXPECT_THAT(log, HasSubstr(std::string("Cannot use the plugin ") + GetParam().title + ": "));
  EXPECT_THAT(log, HasSubstr(GetParam().log));
  // The failed instantiation is notified once.
  EXPECT_EQ(bus.texts(), std::vector<std::string>{kLoadError});
}

// One factory throws, so its message is logged; the other returns an empty object.
INSTANTIATE_TEST_SUITE_P(
    Factories, InstanceFailure,
    ::testing::Values(InstanceCase{"factory_throws", "broken_factory_throws", "Throws", "the fixture cannot start"},
                      InstanceCase{"factory_makes_nothing", "broken_factory_null", "Makes Nothing", "made no FixtureRenderer"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PluginManagerTest, ARendererInTheProtocolListIsNotUsedAsAProtocol) {
  put({"protocol", "misplaced.so", "renderer_full"});
  auto& plugins = build();
  ASSERT_EQ(titles(plugins.protocol_list), (std::vector<std::string>{"DLNA Protocol", "Fixture Renderer"}));

  // Requesting it as a protocol returns the default protocol and keeps the default saved.
  EXPECT_EQ(plugins.get_protocol("Fixture Renderer"), plugins.protocol_list[0].plugin_instance.protocol);
  EXPECT_EQ(stored(SettingProperty::Tolvex_Protocol), "DLNA Protocol");
  EXPECT_EQ(bus.texts(), std::vector<std::string>{kLoadError}) << "nothing made";
}

// A file with both a renderer and a protocol tag is listed and made as a renderer, yet get_info()
// reports it with type "protocol".
TEST_F(PluginManagerTest, BothTagsLoadAsARendererReportedAsAProtocol) {
  put({"renderer", "both.so", "renderer_both_tags"});
  auto& plugins = build();

  ASSERT_EQ(titles(plugins.renderer_list), (std::vector<std::string>{"MPV Renderer", "Both"}));
  EXPECT_THAT(stdout_text, HasSubstr("Load plugin FixtureRenderer done />"));
  EXPECT_EQ(plugins.get_info()[1]["type"], "protocol");
  EXPECT_TRUE(plugins.get_renderer("Both"));
}

// Two copies under one title are both listed with a warning. Lookups match the whole title exactly
// and case-sensitively, and a miss falls back to the default with "using default plugin".
TEST_F(PluginManagerTest, SelectionByTitle) {
  put({"renderer", "first.so", "renderer_full"});
  put({"renderer", "second.so", "renderer_full"});
  auto& plugins = build();
  ASSERT_EQ(plugins.renderer_list.size(), 3u);
  EXPECT_THAT(stderr_text, HasSubstr("are both titled Fixture Renderer"));

  ::testing::internal::CaptureStdout();
  // "MPV" is only part of the default's title, so this goes through the fallback, which still
  // saves "MPV Renderer".
  EXPECT_EQ(plugins.get_renderer("MPV"), plugins.renderer_list[0].plugin_instance.renderer);
  EXPECT_EQ(stored(SettingProperty::Tolvex_Renderer), "MPV Renderer");
  EXPECT_EQ(plugins.get_renderer("fixture renderer"), plugins.renderer_list[0].plugin_instance.renderer)
      << "titles are compared exactly";
  auto chosen = plugins.get_renderer("Fixture Renderer");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "using default plugin\nusing default plugin\nusing plugin: Fixture Renderer\n");
  // Between equal titles the earlier entry wins.
  EXPECT_EQ(chosen, plugins.renderer_list[1].plugin_instance.renderer) << "the earlier of the two";
  // The later duplicate is never instantiated.
  EXPECT_FALSE(plugins.renderer_list[2].plugin_instance.renderer);
}

// A plain file at the renderer directory's path makes creation fail. The failure is notified with
// its own text, the renderer list keeps only the default, and the protocol directory is still set
// up.
TEST_F(PluginManagerTest, APluginDirectoryThatCannotBeMadeIsReportedAndStartUpGoesOn) {
  fs::create_directories(config_dir());
  std::ofstream(config_dir() / "renderer") << "a file where the directory belongs";
  auto& plugins = build();

  EXPECT_EQ(titles(plugins.renderer_list), std::vector<std::string>{"MPV Renderer"});
  EXPECT_EQ(bus.texts(), std::vector<std::string>{"app_notify Error, Cannot create custom plugin dir."});
  EXPECT_THAT(stderr_text, HasSubstr("Cannot create custom plugin dir."));
  EXPECT_TRUE(fs::is_regular_file(config_dir() / "protocol" / "__init__"));
}

}  // namespace
