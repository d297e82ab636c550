/*
 * Reads from a message's headers how its mailing list can be left, and prepares that for the user.
 * The List-Unsubscribe value is cut into its bracketed entries, and the entries are tried by kind,
 * so their order in the header matters only within one kind. The result is a variant that the
 * later functions visit to get a key, a target or an offer. It owns copies of its strings and so
 * outlives the message.
 */
#include "unsubscribe.hpp"

#include "base/ascii.hpp"
#include "mail.hpp"
#include "percent.hpp"
#include "utf8.hpp"

#include <gmime/gmime.h>

#include <algorithm>

namespace lw::unsubscribe {
namespace {

std::optional<std::string> first_header(GMimeMessage* message, const char* name) {
    const char* value = g_mime_object_get_header(GMIME_OBJECT(message), name);
    if (value == nullptr) return std::nullopt;
    return utf8::lossy(value);
}

// The trimmed, non-empty entries between "<" and ">", in order.
std::vector<std::string> entries_of(std::string_view value) {
    std::vector<std::string> entries;
    size_t pos = 0;
    while ((pos = value.find('<', pos)) != std::string_view::npos) {
        size_t close = value.find('>', pos + 1);
        // An unclosed "<" ends the reading, and the entries found before it are kept: "<a>, < >,
        // <b" gives only "a".
        if (close == std::string_view::npos) break;
        std::string_view entry = utf8::trim(value.substr(pos + 1, close - pos - 1));
        if (!entry.empty()) entries.emplace_back(entry);
        pos = close + 1;
    }
    return entries;
}

bool has_scheme(std::string_view entry, std::string_view scheme) {
    return entry.size() >= scheme.size() && ascii::iequals(entry.substr(0, scheme.size()), scheme);
}

// There is at least one piece, and empty ones are kept: "a,,b" gives "a", "" and "b". The pieces
// are views, so `text` has to outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    while (true) {
        size_t at = text.find(separator, start);
        pieces.push_back(text.substr(start, at == std::string_view::npos ? at : at - start));
        if (at == std::string_view::npos) return pieces;
        start = at + 1;
    }
}

// Merges several lambdas into one visitor for std::visit. A new alternative in UnsubscribeMethod
// needs a lambda in each visit below, or the code does not compile.
template <typename... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <typename... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

std::string join(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += separator;
        out += items[i];
    }
    return out;
}

// The host, with a port when given, of an address with "://"; else the address.
std::string host_of_address(const std::string& url) {
    size_t scheme = url.find("://");
    if (scheme == std::string::npos) return url;
    std::string_view authority = std::string_view(url).substr(scheme + 3);
    // The path goes before the user part is looked for, so that an "@" in the path is not mistaken
    // for its end: "me@host:8443/a@b" becomes "me@host:8443" and then "host:8443".
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    return authority.empty() ? url : std::string(authority);
}

std::optional<Mailto> mailto_of(std::string_view entry) {
    std::string_view rest = entry.substr(entry.find(':') + 1);
    size_t question = rest.find('?');
    std::string_view addresses = rest.substr(0, question);
    Mailto mailto;
    // Splitting comes before decoding, so a comma that decoding brings out stays part of its
    // address. Pieces without "@" are dropped, the empty ones included.
    for (std::string_view piece : split(addresses, ',')) {
        std::string address = percent::decode(utf8::trim(piece));
        if (address.find('@') != std::string::npos) mailto.to.push_back(std::move(address));
    }
    if (question != std::string_view::npos) {
        for (std::string_view piece : split(rest.substr(question + 1), '&')) {
            // The first "=" divides key and value, so "subject=a=b" gives "a=b". Keys other than
            // subject and body are ignored, and of a repeated key the last one counts.
            size_t equals = piece.find('=');
            if (equals == std::string_view::npos) continue;
            std::string key = ascii::lower(piece.substr(0, equals));
            std::string value = percent::decode(piece.substr(equals + 1));
            if (key == "subject")
                mailto.subject = std::move(value);
            else if (key == "body")
                mailto.body = std::move(value);
        }
    }
    // Keeps the rule that a Mailto has at least one address; from_message then goes on to the
    // https page.
    if (mailto.to.empty()) return std::nullopt;
    return mailto;
}

}  // namespace

std::optional<UnsubscribeInfo> from_message(std::string_view raw) {
    gmime::Ref<GMimeMessage> message = mail::parse_message(raw);
    if (!message) return std::nullopt;
    return from_message(*message);
}

std::optional<UnsubscribeInfo> from_message(GMimeMessage& message) {
    std::optional<std::string> list_unsubscribe = first_header(&message, "List-Unsubscribe");
    if (!list_unsubscribe) return std::nullopt;
    std::optional<std::string> post = first_header(&message, "List-Unsubscribe-Post");
    std::optional<std::string> list_id = first_header(&message, "List-Id");
    if (list_id) list_id = std::string(utf8::trim(*list_id));

    std::vector<std::string> entries = entries_of(*list_unsubscribe);
    // The iterators point into `entries`, which must not change until the result has been built.
    auto https = std::find_if(entries.begin(), entries.end(), [](const std::string& e) { return has_scheme(e, "https://"); });

    constexpr std::string_view kOneClick = "List-Unsubscribe=One-Click";
    // The whole trimmed value has to match, in any letter case. Without an https entry the header
    // has no effect, and the mailto entry is tried next.
    bool one_click = post && ascii::iequals(utf8::trim(*post), kOneClick);
    if (one_click && https != entries.end()) return UnsubscribeInfo{list_id, OneClick{*https}};

    auto mailto = std::find_if(entries.begin(), entries.end(), [](const std::string& e) { return has_scheme(e, "mailto:"); });
    if (mailto != entries.end())
        if (auto method = mailto_of(*mailto)) return UnsubscribeInfo{list_id, std::move(*method)};

    if (https != entries.end()) return UnsubscribeInfo{list_id, Web{*https}};
    return std::nullopt;
}

// The result has to stay the same for the same list, since offer_of looks it up in `left`. A
// List-Id comes first because addresses can differ from message to message.
std::string list_key(const UnsubscribeInfo& info) {
    if (info.list_id) return *info.list_id;
    return std::visit(Overloaded{[](const OneClick& m) { return m.url; }, [](const Web& m) { return m.url; },
                                 [](const Mailto& m) { return join(m.to, ","); }},
                      info.method);
}

// For display only: the addresses are joined with ", " here but with "," in list_key, so the two
// strings are not interchangeable.
std::string target_of(const UnsubscribeMethod& method) {
    return std::visit(Overloaded{[](const OneClick& m) { return host_of_address(m.url); },
                                 [](const Web& m) { return host_of_address(m.url); },
                                 [](const Mailto& m) { return join(m.to, ", "); }},
                      method);
}

UnsubscribeOffer offer_of(const UnsubscribeInfo& info, const std::map<std::string, std::string>& left) {
    UnsubscribeOffer offer;
    offer.kind = std::visit(Overloaded{[](const OneClick&) { return "one-click"; }, [](const Mailto&) { return "mailto"; },
                                       [](const Web&) { return "browser"; }},
                            info.method);
    offer.target = target_of(info.method);
    // Looked up by the list key, not by the target shown; when the key is not in `left`,
    // `unsubscribed_at` stays empty.
    if (auto it = left.find(list_key(info)); it != left.end()) offer.unsubscribed_at = it->second;
    return offer;
}

}  // namespace lw::unsubscribe
