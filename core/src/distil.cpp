/*
 * Judges a line by its ending, or by the word before its first colon when it is short.
 */
#include "distil.hpp"

#include "utf8.hpp"

#include <array>
#include <string>

namespace lw::distil {

bool is_soft_attribution(std::string_view line) {
    std::string_view trimmed = utf8::trim(line);
    if (trimmed.empty()) return false;
    std::string lower = utf8::to_lower(utf8::lossy(trimmed));
    for (std::string_view ending : {"wrote:", "schrieb:", "a écrit :"})
        if (lower.ends_with(ending)) return true;
    // Long lines are prose that happens to contain a colon.
    if (lower.size() >= 200) return false;
    size_t colon = lower.find(':');
    if (colon == std::string::npos) return false;
    static constexpr std::array<std::string_view, 6> kFields = {"to", "cc", "subject", "from", "sent", "date"};
    // The whole word must match: "Subject: Re: lunch" gives "subject" and counts, while "note to:
    // Ann" gives "note to" and does not.
    std::string_view field = std::string_view(lower).substr(0, colon);
    for (std::string_view known : kFields)
        if (field == known) return true;
    return false;
}

}  // namespace lw::distil
