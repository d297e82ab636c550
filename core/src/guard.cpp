/*
 * Judges links, draft tone and spam words by fixed text rules, keeping no state between calls.
 * scan_links passes each pair to check_link, which reduces both sides to bare hosts with host_of
 * and compares them. check_mood and spam_tokens first pass their input through utf8::lossy,
 * because the stepping by code points relies on valid UTF-8. The JSON functions are found by
 * argument-dependent lookup, so they must stay in the namespace of their types.
 */
#include "guard.hpp"

#include "base/ascii.hpp"
#include "utf8.hpp"

#include <fmt/format.h>
#include <glib.h>

#include <algorithm>
#include <array>
#include <unordered_set>

namespace lw::guard {
namespace {

// Entries must be lower case, since check_mood searches a lower-cased copy. The array size must
// match the list: a larger one would leave empty words at its end.
constexpr std::array<std::string_view, 26> kHostileWords = {
    "idiot",     "idiotic",    "stupid",     "moron",      "moronic",   "incompetent", "pathetic",
    "worthless", "useless",    "disgusting", "outrageous", "ridiculous", "nonsense",   "shut up",
    "damn",      "hell",       "hate",       "furious",    "appalling", "disgrace",    "unacceptable",
    "insulting", "lying",      "liar",       "fraud",      "garbage"};

bool is_alphanumeric(char32_t c) { return g_unichar_isalnum(gunichar(c)) != 0; }

// The code point that ends just before `pos` of valid UTF-8 text.
char32_t previous(std::string_view text, size_t pos) {
    // Steps back over continuation bytes (10xxxxxx) to the lead byte. `pos` must be above 0, which
    // the caller tests first.
    size_t start = pos - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    return utf8::next(text, start);
}

bool is_numeric_host(std::string_view host) {
    int pieces = 0;
    size_t start = 0;
    while (true) {
        size_t dot = host.find('.', start);
        std::string_view piece = host.substr(start, dot == std::string_view::npos ? dot : dot - start);
        // An empty piece also refuses the host, so "1..2.3" and a trailing dot fail.
        if (piece.empty() || piece.find_first_not_of("0123456789") != std::string_view::npos) return false;
        ++pieces;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return pieces == 4;
}

bool looks_like_address(std::string_view text) {
    if (text.find("://") != std::string_view::npos) return true;
    // The size is in bytes: "a.io" passes as an address, "a.b" does not.
    return text.find('.') != std::string_view::npos && text.find(' ') == std::string_view::npos && text.size() > 3;
}

// Whether `word` occurs in `text` with no letter or digit on either side.
bool contains_whole_word(std::string_view text, std::string_view word) {
    size_t pos = 0;
    while ((pos = text.find(word, pos)) != std::string_view::npos) {
        size_t end = pos + word.size();
        bool starts_word = pos == 0 || !is_alphanumeric(previous(text, pos));
        bool ends_word = end == text.size() || [&] {
            size_t at = end;
            return !is_alphanumeric(utf8::next(text, at));
        }();
        if (starts_word && ends_word) return true;
        // Goes on one code point after the failed match, not after the whole word, so overlapping
        // occurrences are tried and `pos` stays on a character boundary.
        size_t at = pos;
        utf8::next(text, at);
        pos = at;
    }
    return false;
}

// Four capitals with no other letter between them.
bool is_shouting(std::string_view text) {
    int capitals = 0;
    for (size_t pos = 0; pos < text.size();) {
        char32_t c = utf8::next(text, pos);
        if (c >= 'A' && c <= 'Z') {
            // The fourth capital decides. Digits, spaces and punctuation neither count nor reset,
            // so "A B C D" is shouting, while the "c" in "ABc DE" starts the count again.
            if (capitals >= 3) return true;
            ++capitals;
        } else if (g_unichar_isalpha(gunichar(c))) {
            capitals = 0;
        }
    }
    return false;
}

}  // namespace

std::optional<std::string> host_of(std::string_view url) {
    std::string_view rest = utf8::trim(url);
    if (size_t scheme = rest.find("://"); scheme != std::string_view::npos)
        rest.remove_prefix(scheme + 3);
    else
        while (rest.starts_with("//")) rest.remove_prefix(2);
    // The authority ends at the path, query or fragment; only it may hold user information.
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    std::string_view host = utf8::trim(rest.substr(0, rest.find(':')));
    if (host.empty()) return std::nullopt;
    std::string lower = ascii::lower(host);
    std::string_view result = lower;
    while (result.starts_with("www.")) result.remove_prefix(4);
    // `result` is a view into the local `lower`, so the host is copied out.
    return std::string(result);
}

std::optional<SuspiciousLink> check_link(const LinkPair& link) {
    std::string_view displayed = utf8::trim(link.displayed);
    if (displayed.empty()) return std::nullopt;
    std::optional<std::string> target = host_of(link.actual);
    if (!target) return std::nullopt;
    auto report = [&](std::string reason) {
        return SuspiciousLink{std::string(displayed), std::string(utf8::trim(link.actual)), std::move(reason)};
    };
    // Text that is no address names no host to compare, so only a numeric target is reported.
    if (!looks_like_address(displayed)) {
        if (is_numeric_host(*target)) return report(fmt::format("links to the numeric address {}", *target));
        return std::nullopt;
    }
    std::optional<std::string> shown = host_of(displayed);
    if (!shown) return std::nullopt;
    // A subdomain on either side passes: "example.org" shown for "mail.example.org", or the
    // reverse. The added dot keeps "myexample.org" from matching "example.org".
    if (*shown == *target || target->ends_with("." + *shown) || shown->ends_with("." + *target)) return std::nullopt;
    return report(fmt::format("says {} but goes to {}", *shown, *target));
}

std::vector<SuspiciousLink> scan_links(const std::vector<LinkPair>& links) {
    std::vector<SuspiciousLink> out;
    for (const LinkPair& link : links)
        if (auto suspicious = check_link(link)) out.push_back(std::move(*suspicious));
    return out;
}

ToneReport check_mood(std::string_view text) {
    ToneReport report;
    std::string valid = utf8::lossy(text);
    std::string lower = utf8::to_lower(valid);
    for (std::string_view word : kHostileWords)
        if (contains_whole_word(lower, word)) report.terms.emplace_back(word);
    // Looks at `valid`, because the capitals are gone from `lower`.
    if (is_shouting(valid)) report.terms.emplace_back("shouting");
    if (valid.find("!!") != std::string::npos) report.terms.emplace_back("!!");
    report.hits = uint32_t(report.terms.size());
    // "STOP this stupid nonsense!!" gives "stupid", "nonsense", "shouting" and "!!": four hits,
    // level 2.
    report.level = report.hits == 0 ? 0 : report.hits <= 2 ? 1 : report.hits <= 5 ? 2 : 3;
    return report;
}

std::vector<std::string> spam_tokens(std::string_view text, size_t limit) {
    std::string valid = utf8::lossy(text);
    std::vector<std::string> tokens;
    std::unordered_set<std::string> seen;
    auto take = [&](size_t start, size_t end) {
        size_t length = end - start;
        // The length is taken in bytes before lower-casing. This also drops the empty runs between
        // neighbouring separators.
        if (length < 3 || length > 24) return;
        std::string token = utf8::to_lower(std::string_view(valid).substr(start, length));
        if (seen.insert(token).second) tokens.push_back(std::move(token));
    };
    // `start` is where the current run begins; each separator closes the run before it and moves
    // `start` past itself. "Win $100 now, win" gives "win", "$100", "now".
    size_t start = 0;
    for (size_t pos = 0; pos < valid.size() && tokens.size() < limit;) {
        size_t at = pos;
        char32_t c = utf8::next(valid, pos);
        if (!(is_alphanumeric(c) || c == '$' || c == '!')) {
            take(start, at);
            start = pos;
        }
    }
    // The last run has no separator to close it. The limit is tested again so that this run cannot
    // exceed it.
    if (tokens.size() < limit) take(start, valid.size());
    return tokens;
}

void from_json(const nlohmann::ordered_json& json, LinkPair& link) {
    // The shape is checked before either field is written, so a refused value leaves `link`
    // unchanged. The error is of nlohmann's own type, so a handler for its exceptions catches it
    // too.
    if (!json.is_array() || json.size() != 2 || !json[0].is_string() || !json[1].is_string())
        throw nlohmann::ordered_json::type_error::create(
            302, "a link must be a list of two texts, the shown text and the target", &json);
    link.displayed = json[0].get<std::string>();
    link.actual = json[1].get<std::string>();
}

void to_json(nlohmann::ordered_json& json, const SuspiciousLink& link) {
    // nlohmann reads a list of pairs that each begin with a string as an object, not an array.
    json = {{"displayed", link.displayed}, {"actual", link.actual}, {"reason", link.reason}};
}

void to_json(nlohmann::ordered_json& json, const ToneReport& report) {
    json = {{"level", report.level}, {"hits", report.hits}, {"terms", report.terms}};
}

}  // namespace lw::guard
