// Spell checking of editable text in the web views, in the language of the
// process environment.
#pragma once

#include "app_handle.hpp"

#include <chrono>
#include <string>
#include <string_view>

namespace lw::spellcheck {

// The first of LC_ALL, LC_MESSAGES and LANG that names a language: its part
// before the first "." ("de_DE" of "de_DE.UTF-8"), skipping empty, "C" and
// "POSIX" values; "en_US" when none does.
std::string language_from_environment();

// Switches spell checking on for the window's web view; nothing when the window does not exist.
void enable(AppHandle& app, std::string_view window_label);

// How long start-up waits before it switches spell checking on: loading the
// dictionaries holds the GUI thread, which serves the main page's files and
// calls, for some 60 ms, which at once made the page start that much later.
inline constexpr std::chrono::milliseconds kStartDelay{1500};

// `enable` after `kStartDelay`, from a task of its own; returns at once.
void enable_later(AppHandle& app, std::string window_label);

}  // namespace lw::spellcheck
