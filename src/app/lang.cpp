#include "app/lang.h"

#include "log/log.h"
#include "utils/mo_catalogue.h"
#include "utils/setting.h"
#include "utils/text.h"

#include <boost/locale/gnu_gettext.hpp>
#include <boost/locale/message.hpp>

#include <exception>
#include <locale>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace app {

namespace {

using Catalogue = boost::locale::message_format<char>;

std::filesystem::path catalogue_file(const std::filesystem::path& dir, const std::string& locale) {
  return dir / locale / "LC_MESSAGES" / "tolvex.mo";
}

// The catalogue of the domain "tolvex" for exactly `locale`, read through our own callback so
// that no system locale needs to exist for it. The catalogue lives in the returned locale,
// which owns it. Throws when there is none or it is malformed.
std::locale load_catalogue(const std::filesystem::path& dir, const std::string& locale) {
  if (locale.empty()) throw std::runtime_error("no locale name");
  boost::locale::gnu_gettext::messages_info info;
  const auto underscore = locale.find('_');
  info.language = locale.substr(0, underscore);
  if (underscore != std::string::npos) info.country = locale.substr(underscore + 1);
  info.encoding = "UTF-8";
  info.paths = {dir.string()};
  info.domains = {boost::locale::gnu_gettext::messages_info::domain("tolvex")};
  const auto wanted = catalogue_file(dir, locale);
  bool read = false;
  std::optional<std::string> fault;
  // Boost asks for the language-and-country file, then the language's: only the chosen one counts.
  info.callback = [&](const std::string& file, const std::string&) -> std::vector<char> {
    if (std::filesystem::path(file) != wanted) return {};
    std::string text;
    try {
      text = utils::read_file(file);
    } catch (const std::system_error&) {
      return {};
    }
    // Boost trusts the file's offsets and plural rule, and a damaged one crashes it: it gets
    // only a sound catalogue. It takes an empty answer for a missing file.
    fault = utils::mo_catalogue_fault(text);
    if (fault) return {};
    read = !text.empty();
    return {text.begin(), text.end()};
  };
  std::locale with_catalogue(std::locale::classic(), boost::locale::gnu_gettext::create_messages_facet<char>(info));
  if (fault) throw std::runtime_error(wanted.string() + ": " + *fault);
  if (!read) throw std::runtime_error("no catalogue " + wanted.string());
  return with_catalogue;
}

}  // namespace

renderer::Translate load_lang(const std::filesystem::path& catalogue_dir, std::string locale) {
  const auto log = logging::get("Tolvex");
  std::error_code ec;
  if (!std::filesystem::exists(catalogue_file(catalogue_dir, locale), ec)) locale = locale.substr(0, locale.find('_'));
  log->error("Tolvex Loading Language: {}", locale);
  try {
    const auto owner = load_catalogue(catalogue_dir, locale);
    const auto* catalogue = &std::use_facet<Catalogue>(owner);
    const int domain = catalogue->domain("tolvex");
    return [owner, catalogue, domain](const std::string& text) -> std::string {
      // The empty id names the catalogue's header, never a text of the program.
      if (text.empty()) return text;
      const char* translated = catalogue->get(domain, nullptr, text.c_str());
      return translated ? translated : text;
    };
  } catch (const std::exception& e) {
    log->debug("{}", e.what());
    log->error("Tolvex Loading Default Language en_US");
    return renderer::identity;
  }
}

renderer::Translate get_lang() { return load_lang(Setting::get_base_path("i18n"), Setting::get_locale()); }

}  // namespace app
