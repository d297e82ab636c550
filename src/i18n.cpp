/*
 * Looks up menu texts by key in catalogs parsed once from embedded JSON. t tries the active
 * language, then English, then returns the key itself, so a missing text stays visible. The
 * catalogs are read without a lock after they are built; only the active language code changes,
 * under a shared mutex.
 */
#include "i18n.hpp"

#include "context/assets.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <mutex>
#include <shared_mutex>

namespace lw::i18n {
namespace {

using Catalog = std::map<std::string, std::string, std::less<>>;
using Menus = std::map<std::string, Catalog, std::less<>>;

// Built once from the embedded catalogs, then only read.
const Menus& menus() {
    static const Menus built = [] {
        Menus out;
        for (const auto& [code, document] : context::locale_catalogs()) {
            // The false argument turns off exceptions: a malformed catalog comes back as discarded
            // and is skipped, leaving the other languages usable.
            auto parsed = nlohmann::json::parse(document, nullptr, false);
            if (parsed.is_discarded() || !parsed.is_object()) continue;
            auto menu = parsed.find("menu");
            if (menu == parsed.end() || !menu->is_object()) continue;
            Catalog texts;
            for (const auto& [key, value] : menu->items())
                if (value.is_string()) texts[key] = value.get<std::string>();
            // The names of keys, for the accelerators the menus show.
            if (auto common = parsed.find("common"); common != parsed.end() && common->is_object())
                for (const auto& [key, value] : common->items())
                    if (key.starts_with("key") && value.is_string()) texts["common." + key] = value.get<std::string>();
            out[std::string(code)] = std::move(texts);
        }
        return out;
    }();
    return built;
}

std::shared_mutex active_mutex;
std::string active = "en";

}  // namespace

std::string locale() {
    std::shared_lock lock(active_mutex);
    return active;
}

std::string t(std::string_view key) {
    const Menus& all = menus();
    // A copy, because the views in the loop below point into it while another thread may change
    // the active language.
    const std::string code = locale();
    for (std::string_view language : {std::string_view(code), std::string_view("en")}) {
        auto catalog = all.find(language);
        if (catalog == all.end()) continue;
        if (auto text = catalog->second.find(key); text != catalog->second.end()) return text->second;
    }
    return std::string(key);
}

bool set_locale(std::string_view code) {
    // An unknown code selects English. The result tells whether the language changed, so choosing
    // an unknown code while English is active gives false.
    const std::string chosen = menus().contains(code) ? std::string(code) : std::string("en");
    std::unique_lock lock(active_mutex);
    if (active == chosen) return false;
    active = chosen;
    return true;
}

}  // namespace lw::i18n
