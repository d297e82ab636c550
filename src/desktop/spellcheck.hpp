// Spell checking of editable text in the web views, in the language of the
// process environment.
#pragma once

#include "app_handle.hpp"

#include <string>
#include <string_view>

namespace lw::spellcheck {

// The first of LC_ALL, LC_MESSAGES and LANG that names a language: its part
// before the first "." ("de_DE" of "de_DE.UTF-8"), skipping empty, "C" and
// "POSIX" values; "en_US" when none does.
std::string language_from_environment();

// Switches spell checking on for the window's web view; nothing when the window does not exist.
void enable(AppHandle& app, std::string_view window_label);

}  // namespace lw::spellcheck
