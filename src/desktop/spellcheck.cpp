#include "desktop/spellcheck.hpp"

#include "utf8.hpp"

#include <cstdlib>

namespace lw::spellcheck {

std::string language_from_environment() {
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(variable);
        if (value == nullptr) continue;
        std::string_view text(value);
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

}  // namespace lw::spellcheck
