/*
 * Picks a spelling language from the locale variables and switches checking on through the
 * application handle, at once or from a delayed task.
 */
#include "desktop/spellcheck.hpp"

#include "runtime.hpp"
#include "utf8.hpp"

#include <cstdlib>

namespace lw::spellcheck {

std::string language_from_environment() {
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(variable);
        if (value == nullptr) continue;
        std::string_view text(value);
        // Invalid UTF-8 is altered by the lossy conversion, so such a value is passed over.
        if (utf8::lossy(text) != text) continue;
        std::string_view code = utf8::trim(text.substr(0, text.find('.')));
        if (code.empty() || code == "C" || code == "POSIX") continue;
        return std::string(code);
    }
    return "en_US";
}

void enable(AppHandle& app, std::string_view window_label) {
    if (!app.has_window(window_label)) return;
    app.enable_spell_checking({language_from_environment()});
}

void enable_later(AppHandle& app, std::string window_label) {
    // The task keeps a bare pointer, so the handle must outlive the delay. The window is looked up
    // only after the sleep.
    runtime::spawn(
        [](AppHandle* app, std::string label) -> runtime::Task<void> {
            co_await runtime::sleep(kStartDelay);
            enable(*app, label);
        }(&app, std::move(window_label)),
        "spell checking after start-up");
}

}  // namespace lw::spellcheck
