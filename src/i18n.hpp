// The native texts (menu bars, the link context menu) in the nine languages
// of the front end's catalogs, of which the "menu" object is read (its keys
// bare, "quit") and the names of keys in "common" ("common.keyCtrl").
#pragma once

#include <string>
#include <string_view>

namespace lw::i18n {

// The text of `key` in the active language; English when that language
// lacks it; the key itself when no catalog has it.
std::string t(std::string_view key);

// The active language code: "en" until set_locale chooses another.
std::string locale();

// Makes `code` active when a catalog of exactly that code exists, English
// otherwise. True when the active language changed.
bool set_locale(std::string_view code);

}  // namespace lw::i18n
