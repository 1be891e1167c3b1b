#pragma once
// The program's translation function, chosen once at start-up from the user's locale and the
// GNU MO catalogues under the base directory's "i18n".

#include "renderer/renderer.h"

#include <filesystem>
#include <string>

namespace app {

// The translation function for the user's locale; the identity when no catalogue loads.
renderer::Translate get_lang();

// The translation function for `locale` from the catalogues under `catalogue_dir`
// (<locale>/LC_MESSAGES/tolvex.mo, else that of the language alone).
renderer::Translate load_lang(const std::filesystem::path& catalogue_dir, std::string locale);

}  // namespace app
