// Checks the front end runs while the user reads or writes mail: links whose
// text names another host than they go to, the tone of a draft, and the
// words the spam model learns from.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lw::guard {

// A link of a message being read: what it shows and where it goes. Its JSON
// form is an array of exactly two texts, the shown text first.
struct LinkPair {
    std::string displayed;
    std::string actual;
};

struct SuspiciousLink {
    std::string displayed;  // trimmed
    std::string actual;     // trimmed
    std::string reason;     // "says {} but goes to {}", "links to the numeric address {}"

    friend bool operator==(const SuspiciousLink&, const SuspiciousLink&) = default;
};

struct ToneReport {
    uint8_t level = 0;  // 0 no hits, 1 one or two, 2 three to five, 3 six or more
    uint32_t hits = 0;
    std::vector<std::string> terms;  // hostile words in list order, then "shouting", then "!!"

    friend bool operator==(const ToneReport&, const ToneReport&) = default;
};

// The host a link goes to: lower case, without scheme, user information,
// port, path, query, fragment or leading "www.". Absent when the host part
// is empty. Only the authority is searched for "@", so an "@" in a path,
// query or fragment cannot stand in for the host.
std::optional<std::string> host_of(std::string_view url);

// The link with its reason when it is suspicious.
std::optional<SuspiciousLink> check_link(const LinkPair& link);

// The suspicious links among `links`, in their order.
std::vector<SuspiciousLink> scan_links(const std::vector<LinkPair>& links);

// Rates the tone of a draft: hostile words (each counted once, as whole
// words), a run of four capitals ("shouting") and "!!".
ToneReport check_mood(std::string_view text);

// The distinct words the spam model counts, in order of first appearance:
// runs of Unicode letters, digits, "$" and "!" of 3 to 24 bytes, lower-cased.
// Reading stops once `limit` tokens are found.
std::vector<std::string> spam_tokens(std::string_view text, size_t limit = SIZE_MAX);

void from_json(const nlohmann::ordered_json& json, LinkPair& link);
void to_json(nlohmann::ordered_json& json, const SuspiciousLink& link);
void to_json(nlohmann::ordered_json& json, const ToneReport& report);

}  // namespace lw::guard
