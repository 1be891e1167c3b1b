#pragma once
// Marks a text for the translation catalogues where it is defined, away from the call of the
// translation function that shows it (xgettext takes N_ as a keyword).

constexpr const char* N_(const char* text) { return text; }
