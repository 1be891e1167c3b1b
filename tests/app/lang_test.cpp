// The translation function chosen from LANGUAGE / LANG and the catalogues the build compiles
// from po/, with the two log lines that say which language was loaded.

#include "app/lang.h"
#include "log/log.h"
#include "support/temp_dir.h"
#include "utils/setting.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

const char* const kMenuText = "Player Size";
const char* const kMenuTextZh = "播放器大小";
// The second line expected whenever no catalogue was loaded, as in the neither-set case and with
// every broken file.
const char* const kDefaultLine = "error:Tolvex:Tolvex Loading Default Language en_US";

// The entry logger's lines while it lives, as "level:logger:message".
class EntryLog {
 public:
  EntryLog() {
    // Level, logger name and message joined by colons, the form every expected line in this file
    // is written in.
    sink_->set_pattern("%l:%n:%v");
    // Added beside the logger's other sinks, so its usual output goes on; the destructor removes
    // exactly this sink again.
    logging::get("Tolvex")->sinks().push_back(sink_);
  }
  ~EntryLog() {
    auto& sinks = logging::get("Tolvex")->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }
  std::vector<std::string> lines() {
    // The ring buffer keeps at most 16 lines; each formatted line ends in a line break, which the
    // loop strips so lines compare with plain strings.
    auto lines = sink_->last_formatted();
    for (auto& line : lines) {
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    }
    // Debug lines are dropped, so the expected lists name only the error-level lines.
    std::erase_if(lines, [](const std::string& line) { return line.starts_with("debug:"); });
    return lines;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
};

// LANGUAGE and LANG as a case sets them, put back afterwards.
class LanguageEnv {
 public:
  LanguageEnv(const std::optional<std::string>& language, const std::optional<std::string>& lang) {
    for (const auto* name : {"LANGUAGE", "LANG"}) {
      // A null from getenv means unset and is saved as nullopt, so the destructor unsets the
      // variable instead of setting it empty; index 0 is LANGUAGE and 1 is LANG.
      const char* value = ::getenv(name);
      saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
    }
    set("LANGUAGE", language);
    set("LANG", lang);
  }
  ~LanguageEnv() {
    set("LANGUAGE", saved_[0]);
    set("LANG", saved_[1]);
  }

 private:
  static void set(const char* name, const std::optional<std::string>& value) {
    // nullopt unsets the variable, while an empty string sets it empty, which the LANGUAGE-empty
    // case needs in order to differ from unset.
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  std::vector<std::optional<std::string>> saved_;
};

std::filesystem::path built_catalogue(const std::string& locale) {
  // Where the build placed the compiled catalogue; the temporary roots given to load_lang copy
  // this locale/LC_MESSAGES/tolvex.mo layout.
  return Setting::get_base_path("i18n") / locale / "LC_MESSAGES" / "tolvex.mo";
}

void write(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads the whole file as raw bytes; a file that cannot be opened gives an empty string.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct LangCase {
  const char* name;
  std::optional<std::string> language;
  std::optional<std::string> lang;
  const char* loaded;  // the locale name of the first log line
  bool translated;     // the zh_CN catalogue was loaded
};

TEST(GetLang, ChoosesTheCatalogueFromLanguageThenLang) {
  // Every row whose translated flag is true needs this file, so its absence stops the test here
  // with the reason.
  ASSERT_TRUE(std::filesystem::exists(built_catalogue("zh_CN"))) << "the build compiles po/zh_CN.po";
  // For example "zh_CN:en_US" with LANG de_DE.UTF-8 loads zh_CN: a non-empty LANGUAGE wins over
  // LANG and only its first name counts.
  const LangCase cases[] = {
      {"neither set: en_US, no catalogue, then en", std::nullopt, std::nullopt, "en", false},
      {"LANGUAGE empty: LANG is not read", "", "zh_CN.UTF-8", "", false},
      {"LANGUAGE list: its first name", "zh_CN:en_US", "de_DE.UTF-8", "zh_CN", true},
      {"LANGUAGE with an encoding", "zh_CN.UTF-8", std::nullopt, "zh_CN", true},
      {"LANG only, English", std::nullopt, "en_US.UTF-8", "en", false},
      {"LANG only, no French catalogue: fr", std::nullopt, "fr_FR.UTF-8", "fr", false},
      {"a bare language finds no regional catalogue", std::nullopt, "zh", "zh", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the log so the environment is put back after the sink is removed; both last
    // for one row only.
    LanguageEnv env(c.language, c.lang);
    EntryLog log;
    const auto translate = app::get_lang();
    std::vector<std::string> expected = {std::string("error:Tolvex:Tolvex Loading Language: ") + c.loaded};
    if (!c.translated) expected.emplace_back(kDefaultLine);
    EXPECT_EQ(log.lines(), expected);
    EXPECT_EQ(translate(kMenuText), c.translated ? kMenuTextZh : kMenuText);
    EXPECT_EQ(translate("A text no catalogue holds"), "A text no catalogue holds");
    EXPECT_EQ(translate(""), "");
  }
}

TEST(LoadLang, FallsBackFromRegionToLanguage) {
  test_support::TempDir dir;
  // The zh_CN catalogue copied into a bare de directory: no de_AT directory exists, so a Chinese
  // answer proves the region fell back to its language.
  write(dir.path() / "de" / "LC_MESSAGES" / "tolvex.mo", read(built_catalogue("zh_CN")));
  EntryLog log;
  const auto translate = app::load_lang(dir.path(), "de_AT");
  EXPECT_EQ(log.lines(), std::vector<std::string>{"error:Tolvex:Tolvex Loading Language: de"});
  EXPECT_EQ(translate(kMenuText), kMenuTextZh);
}

std::uint32_t word_at(const std::string& bytes, size_t offset) {
  std::uint32_t value;
  std::memcpy(&value, bytes.data() + offset, sizeof(value));
  return value;
}

std::string with_word(std::string bytes, size_t offset, std::uint32_t value) {
  std::memcpy(bytes.data() + offset, &value, sizeof(value));
  return bytes;
}

// A catalogue of the header alone.
std::string header_only_catalogue(const std::string& header) {
  std::string bytes;
  const auto word = [&](std::uint32_t value) { bytes.append(reinterpret_cast<const char*>(&value), sizeof(value)); };
  // Seven words make 28 bytes and the next four end at 44, so the NUL appended first lies at 44 as
  // the empty key and the header text starts at 45, its size written just before that offset.
  for (const std::uint32_t value : {0x950412deu, 0u, 1u, 28u, 36u, 0u, 44u}) word(value);
  word(0);  // the empty key, at 44
  word(44);
  word(static_cast<std::uint32_t>(header.size()));
  word(45);
  return bytes + '\0' + header + '\0';
}

TEST(LoadLang, BrokenCatalogueGivesTheIdentity) {
  const std::string good = read(built_catalogue("zh_CN"));
  ASSERT_GT(good.size(), 64u);
  std::string bad_offsets = good.substr(0, 28);
  // Each word from byte 8 to 27 becomes 0x7f7f7f7f, about two billion, as a count or an offset.
  for (size_t i = 8; i < 28; ++i) bad_offsets[i] = '\x7f';  // counts and offsets far past the end
  const std::uint32_t keys = word_at(good, 12), hash = word_at(good, 24);
  // The last four crashed the program in Boost.Locale before it was handed only sound files.
  const std::pair<const char*, std::string> cases[] = {
      {"empty file", ""},
      {"not a catalogue", std::string(200, 'x')},
      {"header only", good.substr(0, 20)},
      {"cut in half", good.substr(0, good.size() / 2)},
      {"tables past the end", bad_offsets},
      {"a key past the end", with_word(good, keys + 12, 0xfffffff0)},
      {"a hash table of two slots", with_word(good, 20, 2)},
      {"a hash slot naming no text", with_word(good, hash, 0xffff)},
      {"a plural rule nested 5000 deep",
       header_only_catalogue("Plural-Forms: nplurals=2; plural=" + std::string(5000, '(') + "n" +
                             std::string(5000, ')') + ";\n")},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    test_support::TempDir dir;
    write(dir.path() / "zh_CN" / "LC_MESSAGES" / "tolvex.mo", bytes);
    EntryLog log;
    const auto translate = app::load_lang(dir.path(), "zh_CN");
    // Every broken file gives the loading line, then the default line, and an identity
    // translation.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"error:Tolvex:Tolvex Loading Language: zh_CN", kDefaultLine}));
    EXPECT_EQ(translate(kMenuText), kMenuText);
  }
}

}  // namespace
