#pragma once
// Checks a GNU MO translation catalogue's bytes before a gettext library loads them: Boost.Locale
// reads entry offsets and the plural rule as they stand, so a damaged or hostile file crashes it.

#include <optional>
#include <string>
#include <string_view>

namespace utils {

// The longest plural rule taken ("plural=" up to ";" or the line's end); real rules are under
// a hundred characters, and the rule is parsed by recursion.
inline constexpr std::size_t MO_MAX_PLURAL_RULE = 256;

// Why `bytes` cannot be loaded safely as an MO catalogue, or nothing when they can: the header
// and its tables lie inside the file, every text lies inside it and ends in a NUL, the hash
// table has none or at least three slots and each names a text, and the header's plural rule
// is no longer than MO_MAX_PLURAL_RULE.
std::optional<std::string> mo_catalogue_fault(std::string_view bytes);

}  // namespace utils
