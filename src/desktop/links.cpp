/*
 * Decides what happens to a link followed in a message, and opens web links for other callers.
 * handle_link_request decodes the payload and sends the link to the composer, to the browser and
 * history, or into held_links, a queue guarded by its own lock. A held link leaves that queue
 * through open_held_link, called with the token the window was sent, or by being pushed out by
 * newer ones. link_may_be_opened is the gate for both direct paths; a held link passed it before
 * it was queued.
 */
#include "desktop/links.hpp"

#include "base/ascii.hpp"
#include "base/log.hpp"
#include "base/guarded.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "base64.hpp"
#include "desktop/mailto.hpp"
#include "desktop/services.hpp"
#include "duplicate_keys.hpp"
#include "guard.hpp"
#include "utf8.hpp"

#include <deque>

namespace lw::desktop::links {
namespace {

constexpr std::string_view log_target = "larkwhistle_lib::links";

// URL-safe Base64 without padding; nothing on any other character.
std::optional<std::string> decode_base64_url(std::string_view text) {
    // Four characters carry three bytes; one left over would carry six bits, too few for a byte,
    // so no padding can complete it.
    if (text.size() % 4 == 1) return std::nullopt;
    std::string standard;
    standard.reserve(text.size() + 3);
    // The text is rewritten in the standard alphabet for the strict decoder. "+", "/" and "=" are
    // refused on the way, so the standard spelling of a payload is not accepted beside the
    // URL-safe one.
    for (char c : text) {
        if (c == '-') standard += '+';
        else if (c == '_') standard += '/';
        else if (c == '+' || c == '/' || c == '=' || base64::value_of(c) < 0) return std::nullopt;
        else standard += c;
    }
    while (standard.size() % 4 != 0) standard += '=';
    return base64::decode_strict(standard);
}

// Clears `ok` for a value that is neither text nor null and leaves it alone otherwise, so several
// calls can share one flag that is checked once at the end.
std::optional<std::string> text_or_null(const Json& value, bool& ok) {
    if (value.is_string()) return value.get<std::string>();
    if (!value.is_null()) ok = false;
    return std::nullopt;
}

// Flagged links clicked and waiting for the window's confirmation, newest last.
struct HeldLink {
    std::string token;
    std::string url;
    LinkPayload payload;
};
constexpr size_t kHeldLinks = 16;
Guarded<std::deque<HeldLink>> held_links;

void record_visit(AppHandle& app, const std::string& url, const LinkPayload& payload) {
    auto services = services_of(app);
    // The history is best effort: without services or the configuration lock the visit goes
    // unrecorded, and the caller is not told.
    if (!services) return;
    auto config = services->storage->config.lock();
    if (!config.ok()) return;
    (void)config->get().record_link_visit(
        storage::config::LinkVisit{url, payload.m, payload.s, time::rfc3339(time::now())});
}

}  // namespace

std::optional<LinkPayload> decode_link_payload(std::string_view text) {
    while (text.starts_with('/')) text.remove_prefix(1);
    auto bytes = decode_base64_url(text);
    if (!bytes) return std::nullopt;
    Json json = Json::parse(*bytes, nullptr, false);
    if (json.is_discarded()) return std::nullopt;
    LinkPayload payload;
    bool ok = true;
    if (json.is_array()) {
        if (json.size() != 3 || !json[0].is_string()) return std::nullopt;
        payload.u = json[0].get<std::string>();
        payload.m = text_or_null(json[1], ok);
        payload.s = text_or_null(json[2], ok);
    } else if (json.is_object()) {
        // The parsed object holds one value per key, so a repeated key can be seen only in the raw
        // text.
        if (ipc::first_duplicate_key(*bytes)) return std::nullopt;
        auto u = json.find("u");
        if (u == json.end() || !u->is_string()) return std::nullopt;
        payload.u = u->get<std::string>();
        if (auto m = json.find("m"); m != json.end()) payload.m = text_or_null(*m, ok);
        if (auto s = json.find("s"); s != json.end()) payload.s = text_or_null(*s, ok);
        if (auto d = json.find("d"); d != json.end()) payload.d = text_or_null(*d, ok);
    } else {
        return std::nullopt;
    }
    if (!ok) return std::nullopt;
    return payload;
}

std::optional<std::string> address_behind(std::string_view link_uri) {
    constexpr std::string_view kPrefix = "openlink://localhost";
    if (!link_uri.starts_with(kPrefix)) return std::nullopt;
    auto payload = decode_link_payload(link_uri.substr(kPrefix.size()));
    if (!payload) return std::nullopt;
    std::string address(utf8::trim(payload->u));
    if (address.empty()) return std::nullopt;
    return address;
}

void handle_link_request(AppHandle& app, SchemeRequest request, std::shared_ptr<SchemeResponder> responder) {
    auto answer = [&] { responder->respond(SchemeResponse{.status = 204, .mime_type = "text/plain", .headers = {}, .body = {}}); };
    if (!request.user_navigation) {
        LW_DEBUG("Ignored a message link that was not opened by the user");
        answer();
        return;
    }
    // Sent before the payload is decoded, so windows hear of the click even when the link turns
    // out to be unreadable or refused.
    emit_event(app, kMessageLinkOpened, nullptr);
    auto payload = decode_link_payload(request.path);
    if (payload) {
        std::string trimmed(utf8::trim(payload->u));
        if (ascii::lower(trimmed).starts_with("mailto:")) {
            mailto::deliver(app, trimmed);
        } else if (!link_may_be_opened(trimmed)) {
            LW_DEBUG("Refused a message link that is not a web page or mailto");
        } else if (auto flagged = payload->d ? guard::check_link({*payload->d, trimmed}) : std::nullopt) {
            LW_INFO("Holding a message link the link check flagged until the window confirms it");
            HeldLink entry{new_uuid_v4(), trimmed, *payload};
            // Copies the token out of `entry`, which must happen before `entry` is moved into the
            // queue.
            FlaggedLink ask{entry.token, trimmed, flagged->displayed, flagged->reason, payload->m};
            // The window is asked after the lock is released, and only if the link was kept: a
            // token that is not in the queue could not be confirmed.
            bool kept = false;
            if (auto held = held_links.lock(); held.ok()) {
                held->get().push_back(std::move(entry));
                while (held->get().size() > kHeldLinks) held->get().pop_front();
                kept = true;
            } else {
                LW_WARN("Could not hold the flagged link: {}", held.error().full());
            }
            if (kept && request.window_label.empty()) emit_event(app, kMessageLinkFlagged, ask);
            else if (kept) emit_event_to(app, request.window_label, kMessageLinkFlagged, ask);
        } else {
            LW_INFO("Opening a link from a message");
            if (auto opened = app.open_url(trimmed); !opened.ok())
                LW_WARN("Could not open the link: {}", opened.error().full());
            record_visit(app, trimmed, *payload);
        }
    }
    answer();
}

bool link_may_be_opened(std::string_view url) {
    std::string trimmed(utf8::trim(url));
    std::string lower = ascii::lower(trimmed);
    if (!lower.starts_with("http://") && !lower.starts_with("https://")) return false;
    if (trimmed.size() <= 8) return false;
    size_t pos = 0;
    // White space is looked for by code point, not by byte, on a copy in which invalid UTF-8 has
    // been replaced.
    std::string valid = utf8::lossy(trimmed);
    std::string_view text = valid;
    while (pos < text.size())
        if (utf8::is_white_space(utf8::next(text, pos))) return false;
    return true;
}

Result<void> open_held_link(AppHandle& app, std::string_view token) {
    std::optional<HeldLink> entry;
    {
        LW_TRY(auto held, held_links.lock());
        auto it = std::find_if(held->begin(), held->end(), [&](const HeldLink& h) { return h.token == token; });
        if (it != held->end()) {
            // Taken out before the browser is tried, so a token works once: a second confirmation,
            // even after a failed opening, finds nothing. The lock is let go at the end of this
            // block, before the browser is called.
            entry = std::move(*it);
            held->erase(it);
        }
    }
    if (!entry) return Error("This link is no longer waiting to be opened; click it in the message again");
    LW_INFO("Opening a flagged link from a message that the window confirmed");
    if (auto opened = app.open_url(entry->url); !opened.ok())
        return Error::format("Could not open the link: {}", opened.error().full());
    record_visit(app, entry->url, entry->payload);
    return {};
}

Result<void> open_link(AppHandle& app, std::string_view url) {
    if (!link_may_be_opened(url)) {
        size_t colon = url.find(':');
        std::string what = colon == std::string_view::npos ? "not a link" : std::string(url.substr(0, colon));
        return Error::format("Links in a message are opened only if they point at a web page. This one is {}.", what);
    }
    LW_INFO("Opening a link from a message");
    if (auto opened = app.open_url(url); !opened.ok())
        return Error::format("Could not open the link: {}", opened.error().full());
    return {};
}

}  // namespace lw::desktop::links
