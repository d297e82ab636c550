// Links the program hands to the desktop's browser: web pages only. Links
// in a shown message reach the back end as `openlink://localhost/<payload>`
// URLs, the payload being the URL-safe Base64 (no padding) of the JSON
// {"u": link, "m": message id, "s": subject, "d": the link's text}; a
// mailto: link goes to the composer, a web link to the browser and into the
// link history, anything else nowhere. A web link whose text names another
// host than it goes to (the link check) is held: the window is asked to
// confirm it, and only its confirmation opens it.
#pragma once

#include "app_handle.hpp"
#include "base/error.hpp"
#include "event.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace lw::desktop::links {

// Told to every window when the person follows a link of a message.
inline constexpr Event<std::nullptr_t> kMessageLinkOpened{"message-link-opened"};

// A message link the link check flagged, held under `token` until the
// window that asked confirms it.
struct FlaggedLink {
    std::string token;
    std::string url;
    std::string displayed;
    std::string reason;
    std::optional<std::string> message_id;
};
inline constexpr Event<FlaggedLink> kMessageLinkFlagged{"message-link-flagged"};

// An http or https address with something after the scheme and no white
// space, once surrounding white space is removed.
bool link_may_be_opened(std::string_view url);

struct LinkPayload {
    std::string u;                 // the link as written in the message
    std::optional<std::string> m;  // the message that holds it
    std::optional<std::string> s;  // that message's subject
    std::optional<std::string> d;  // the text the link shows, when the page gave it
};

// The payload of an openlink URL's path (leading "/" dropped): an object
// with a text "u" (other keys ignored, none twice) or an array [u, m, s].
// Nothing for anything else.
std::optional<LinkPayload> decode_link_payload(std::string_view text);

// The real address behind a link of a shown message, for the context menu's
// copy entry: the trimmed `u` of an "openlink://localhost/<payload>"
// address; nothing for any other link or an undecodable payload.
std::optional<std::string> address_behind(std::string_view link_uri);

// The handler of the openlink scheme. Only a navigation the user started
// (a click) is acted on; a link loaded as an image, a font, a style sheet
// or by a script opens nothing and records nothing. A web link the link
// check flags is not opened: it is held under a token and the window that
// asked gets `message-link-flagged` {token, url, displayed, reason,
// messageId}. Every request is answered 204 with an empty body.
void handle_link_request(AppHandle& app, SchemeRequest request, std::shared_ptr<SchemeResponder> responder);

// Opens the held link of `token` and records it in the link history, once.
// The last 16 held links wait; an older or unknown token opens nothing.
Result<void> open_held_link(AppHandle& app, std::string_view token);

// Opens `url` as given with the desktop's default browser, or says why not.
Result<void> open_link(AppHandle& app, std::string_view url);

}  // namespace lw::desktop::links

namespace lw::storage::config {

template <>
inline constexpr auto fields_of<desktop::links::FlaggedLink> = record("FlaggedLink",
    required("token", &desktop::links::FlaggedLink::token),
    required("url", &desktop::links::FlaggedLink::url),
    required("displayed", &desktop::links::FlaggedLink::displayed),
    required("reason", &desktop::links::FlaggedLink::reason),
    optional("messageId", &desktop::links::FlaggedLink::message_id));

}  // namespace lw::storage::config
