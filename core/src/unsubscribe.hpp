// Leaving a mailing list: what a message's List-Unsubscribe (RFC 2369) and
// List-Unsubscribe-Post (RFC 8058) headers offer.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

typedef struct _GMimeMessage GMimeMessage;

namespace lw::unsubscribe {

// An https address that accepts the one-click POST.
struct OneClick {
    std::string url;
    friend bool operator==(const OneClick&, const OneClick&) = default;
};

// A message to send.
struct Mailto {
    std::vector<std::string> to;  // at least one
    std::optional<std::string> subject;
    std::optional<std::string> body;
    friend bool operator==(const Mailto&, const Mailto&) = default;
};

// An https page for the user's browser.
struct Web {
    std::string url;
    friend bool operator==(const Web&, const Web&) = default;
};

using UnsubscribeMethod = std::variant<OneClick, Mailto, Web>;

struct UnsubscribeInfo {
    std::optional<std::string> list_id;  // the first List-Id, trimmed
    UnsubscribeMethod method;
    friend bool operator==(const UnsubscribeInfo&, const UnsubscribeInfo&) = default;
};

// The one way to leave the list that the raw message offers: one-click when
// List-Unsubscribe-Post allows it for an https entry, else the first mailto
// entry with an address, else the https page. Absent when the message does
// not parse, has no List-Unsubscribe or names no usable way (plain http
// entries never count).
std::optional<UnsubscribeInfo> from_message(std::string_view raw);
// The same of a message parse_message has parsed.
std::optional<UnsubscribeInfo> from_message(GMimeMessage& message);

// The key the list is remembered under: its List-Id, else the one-click or
// web address, else the mailto addresses joined with ",".
std::string list_key(const UnsubscribeInfo& info);

// Where the unsubscribe goes, for the user: the host (and port) of an
// address, or the mailto addresses joined with ", ".
std::string target_of(const UnsubscribeMethod& method);

// What the message reader offers with a message of a list.
struct UnsubscribeOffer {
    std::string kind;  // "one-click", "mailto", "browser"
    std::string target;
    std::optional<std::string> unsubscribed_at;
    friend bool operator==(const UnsubscribeOffer&, const UnsubscribeOffer&) = default;
};

// The offer for `info`, with the time of leaving when its list key is among
// `left` (list key to time, the lists the user has left).
UnsubscribeOffer offer_of(const UnsubscribeInfo& info, const std::map<std::string, std::string>& left);

}  // namespace lw::unsubscribe
