// Bytes loaded as the GNU MO catalogue of the "tolvex" domain through Boost.Locale's gettext
// backend, the library that turns the installed catalogues into the translation function, once
// the program's check has passed them (the library trusts offsets and plural rules as they
// stand). What loads is then asked for texts the program translates, plain and plural.

#include "fuzz_support.h"
#include "utils/mo_catalogue.h"

#include <boost/locale/gnu_gettext.hpp>
#include <boost/locale/message.hpp>

#include <exception>
#include <locale>
#include <string>
#include <vector>

namespace {

constexpr const char* kCatalogue = "i18n/zh_CN/LC_MESSAGES/tolvex.mo";

const char* const kTexts[] = {"", "Start Cast", "Stop Cast", "Receiver", "Player", "json format error"};

// Every text looked up for the last input, copied: a result that points outside the catalogue
// is read in full. Kept until the next input, so the copies are not optimised away.
std::vector<std::string> found;

void keep(const char* text) {
  if (text) found.emplace_back(text);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (utils::mo_catalogue_fault(fuzz::bytes(data, size))) return 0;
  const std::vector<char> bytes(data, data + size);
  boost::locale::gnu_gettext::messages_info info;
  info.language = "zh";
  info.country = "CN";
  info.encoding = "UTF-8";
  info.paths = {"i18n"};
  info.domains = {boost::locale::gnu_gettext::messages_info::domain("tolvex")};
  // Only the catalogue the program installs is there; every other name the backend tries is not.
  info.callback = [&bytes](const std::string& file_name, const std::string&) {
    return file_name == kCatalogue ? bytes : std::vector<char>();
  };
  using Catalogue = boost::locale::message_format<char>;
  Catalogue* loaded = nullptr;
  try {
    loaded = boost::locale::gnu_gettext::create_messages_facet<char>(info);
  } catch (const std::exception&) {
    return 0;
  }
  if (!loaded) return 0;
  const std::locale locale(std::locale::classic(), loaded);  // owns the facet from here on
  const auto* catalogue = &std::use_facet<Catalogue>(locale);
  const int domain = catalogue->domain("tolvex");
  found.clear();
  for (const char* text : kTexts) {
    keep(catalogue->get(domain, nullptr, text));
    keep(catalogue->get(domain, "Tray", text));
    // The plural rule of the catalogue's header is evaluated for each count.
    for (const int n : {0, 1, 2, 5, 11, 100, -1, 2147483647}) keep(catalogue->get(domain, nullptr, text, n));
  }
  return 0;
}
