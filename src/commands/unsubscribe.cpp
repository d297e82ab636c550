#include "commands/unsubscribe.hpp"

#include "app_state.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "http/client.hpp"
#include "http/url.hpp"
#include "mbox.hpp"
#include "storage/database/database.hpp"

#include <fmt/format.h>

// g++ 12 takes Asio's coroutine frame allocator (aligned_alloc, then free
// through the frame's operator delete) for a mismatched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace lw::commands::unsubscribe {
namespace {

constexpr std::string_view log_target = "larkwhistle_lib::commands::unsubscribe";

constexpr int kMaxPosts = 4;
constexpr std::string_view kOneClickBody = "List-Unsubscribe=One-Click";
constexpr std::string_view kDefaultSubject = "unsubscribe";
constexpr std::string_view kDefaultBody = "This message was sent automatically to unsubscribe from your list.";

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
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    return authority.empty() ? url : std::string(authority);
}

// Visible ASCII and tabs only, as a header value must be.
bool is_clean_header_value(std::string_view value) {
    for (char c : value)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    return true;
}

// RFC 3339 in UTC with the clock's fraction and "+00:00", the form of
// the `unsubscribed_lists` times.
std::string now_text() {
    std::string text = time::rfc3339_micros(time::now());
    if (text.ends_with('Z')) text.replace(text.size() - 1, 1, "+00:00");
    return text;
}

// A fresh client per attempt, pinned to the vetted addresses.
Result<http::Client> one_click_client(http::Pin pin, const Vetting& vetting) {
    http::ClientOptions options;
    options.total_limit = vetting.request_limit;
    options.pins.push_back(std::move(pin));
    return http::Client::build(std::move(options));
}

// The RFC 8058 request.
http::Request one_click_request(const http::Url& url) {
    http::Request request;
    request.method = "POST";
    request.url = url.text();
    request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    request.body = std::string(kOneClickBody);
    return request;
}

// One POST to a vetted host. The redirect target when the server answered
// 3xx, nothing on success.
runtime::Task<Result<std::optional<http::Url>>> post_once(const http::Url& url, const Vetting& vetting) {
    if (url.scheme() != "https") co_return Error("the unsubscribe URL is not https");
    std::optional<std::string> host = url.host();
    std::optional<std::string> lookup_host = url.lookup_host();
    if (!host || !lookup_host) co_return Error("the unsubscribe URL has no host");
    uint16_t port = url.port() != 0 ? url.port() : 443;

    auto resolved = co_await http::lookup(*lookup_host, port, vetting.lookup_limit);
    if (!resolved.ok()) co_return Error::format("could not resolve {}: {}", *lookup_host, resolved.error().full());
    http::Pin pin;
    pin.host = *host;
    pin.port = port;
    for (const auto& address : *resolved)
        if (vetting.admit(address)) pin.addresses.push_back(address);
    if (pin.addresses.empty()) co_return Error::format("{} resolves only to non-public addresses", *lookup_host);

    LW_CO_TRY(auto client, one_click_client(std::move(pin), vetting));
    auto response = co_await client.send(one_click_request(url));
    if (!response.ok()) co_return Error::format("The unsubscribe request failed: {}", response.error().full());

    if (response->status >= 200 && response->status <= 299) co_return std::optional<http::Url>();
    if (response->status >= 300 && response->status <= 399) {
        std::optional<std::string> location = response->header("Location");
        if (!location || location->empty() || !is_clean_header_value(*location))
            co_return Error("the unsubscribe server redirected without a location");
        auto next = url.join(*location);
        if (!next.ok()) co_return Error::format("bad unsubscribe redirect target: {}", next.error().full());
        co_return std::optional<http::Url>(std::move(*next));
    }
    co_return Error::format("The list's server answered {} to the unsubscribe request", response->status_text());
}

}  // namespace

void to_json(Json& json, const UnsubscribeOutcome& outcome) {
    json = {{"status", outcome.status}, {"url", outcome.url ? Json(*outcome.url) : Json(nullptr)}};
}

void to_json(Json& json, const UnsubscribeOffer& offer) {
    json = {{"kind", offer.kind},
            {"target", offer.target},
            {"unsubscribedAt", offer.unsubscribed_at ? Json(*offer.unsubscribed_at) : Json(nullptr)}};
}

std::string list_key(const UnsubscribeInfo& info) {
    if (info.list_id) return *info.list_id;
    return std::visit(Overloaded{[](const OneClick& m) { return m.url; }, [](const Web& m) { return m.url; },
                                 [](const Mailto& m) { return join(m.to, ","); }},
                      info.method);
}

std::string target_of(const UnsubscribeMethod& method) {
    return std::visit(Overloaded{[](const OneClick& m) { return host_of_address(m.url); },
                                 [](const Web& m) { return host_of_address(m.url); },
                                 [](const Mailto& m) { return join(m.to, ", "); }},
                      method);
}

std::optional<UnsubscribeOffer> offer_for(std::string_view message, ConfigLock& config) {
    auto info = lw::unsubscribe::from_message(message);
    if (!info) return std::nullopt;
    UnsubscribeOffer offer;
    offer.kind = std::visit(Overloaded{[](const OneClick&) { return "one-click"; }, [](const Mailto&) { return "mailto"; },
                                       [](const Web&) { return "browser"; }},
                            info->method);
    offer.target = target_of(info->method);
    if (auto locked = config.lock(); locked.ok()) {
        const auto& lists = locked->get().config.unsubscribed_lists;
        if (auto it = lists.find(list_key(*info)); it != lists.end()) offer.unsubscribed_at = it->second;
    }
    return offer;
}

runtime::Task<Result<void>> post_one_click(std::string url, Vetting vetting) {
    std::string current = std::move(url);
    for (int attempt = 0; attempt < kMaxPosts; ++attempt) {
        auto parsed = http::Url::parse(current);
        if (!parsed.ok()) co_return Error::format("unusable unsubscribe URL: {}", parsed.error().full());
        LW_CO_TRY(auto redirect, co_await post_once(*parsed, vetting));
        if (!redirect) co_return ok();
        current = redirect->text();
    }
    co_return Error("the unsubscribe server redirected too many times");
}

Result<std::string> build_unsubscribe_mail(const storage::config::AccountConfig& account, const Mailto& method,
                                           const email::smtp::BuildOptions& options) {
    email::smtp::MessageDraft draft;
    for (const std::string& address : method.to) draft.to.push_back({std::nullopt, address});
    draft.subject = method.subject.value_or(std::string(kDefaultSubject));
    draft.body = method.body.value_or(std::string(kDefaultBody));
    draft.body_kind = email::smtp::BodyKind::Text;
    auto message = email::smtp::build_message_with_pgp(draft, account.email, account.display_name, std::nullopt,
                                                       std::nullopt, options);
    if (!message.ok()) return Error::format("Failed to build the unsubscribe message: {}", message.error().full());
    return message;
}

void record_unsubscribe(ConfigLock& config, const UnsubscribeInfo& info) {
    auto locked = config.lock();
    if (!locked.ok()) return;
    locked->get().config.unsubscribed_lists[list_key(info)] = now_text();
    if (auto saved = locked->get().save(); !saved.ok())
        LW_WARN("Unsubscribed, but could not note it: {}", saved.error().full());
}

runtime::Task<Result<void>> send_unsubscribe_mail(storage::StorageManager& storage, std::string message_id,
                                                  Mailto method) {
    std::string account_id = message_id.substr(0, message_id.find(':'));
    if (account_id.empty()) co_return Error("Invalid message ID format");
    storage::config::AccountConfig account;
    {
        LW_CO_TRY(auto locked, storage.config.lock());
        auto loaded = storage::config::ConfigManager::load_account(storage.account_dir(account_id));
        if (!loaded.ok()) co_return std::move(loaded).error().context("Failed to load account");
        account = std::move(*loaded);
    }
    auto message = build_unsubscribe_mail(account, method);
    if (!message.ok()) co_return std::move(message).error();

    auto session = co_await email::session::connect_smtp(email::session::outgoing_sign_in(account));
    if (!session.ok()) co_return Error::format("Failed to connect to SMTP: {}", session.error().full());
    auto sent = co_await session->send(account.email, method.to, *message);
    if (!sent.ok()) co_return Error::format("Failed to send the unsubscribe: {}", sent.error().full());
    (void)co_await session->quit();
    co_return ok();
}

runtime::Task<Result<UnsubscribeOutcome>> unsubscribe_message(storage::StorageManager& storage,
                                                             std::string message_id, std::string raw,
                                                             Vetting vetting) {
    auto info = lw::unsubscribe::from_message(raw);
    if (!info) co_return Error("This message doesn't say how to unsubscribe");
    if (const auto* web = std::get_if<Web>(&info->method)) co_return UnsubscribeOutcome{"browser", web->url};

    if (const auto* one_click = std::get_if<OneClick>(&info->method)) {
        LW_CO_TRY_VOID(co_await post_one_click(one_click->url, std::move(vetting)));
    } else {
        LW_CO_TRY_VOID(co_await send_unsubscribe_mail(storage, std::move(message_id), std::get<Mailto>(info->method)));
    }
    record_unsubscribe(storage.config, *info);
    LW_INFO("Unsubscribed from {}", target_of(info->method));
    co_return UnsubscribeOutcome{"sent", std::nullopt};
}

Result<std::string> local_message_bytes(const storage::StorageManager& storage, std::string_view message_id) {
    std::string_view account_id = message_id.substr(0, message_id.find(':'));
    if (account_id.empty() || account_id.size() == message_id.size()) return Error("Invalid message ID format");
    LW_TRY(auto database, storage.open_database(account_id));
    LW_TRY(auto record, database.get_message(message_id));
    if (!record) return Error::format("Message not found: {}", message_id);
    if (!record->stored_locally()) return Error("The message has not been downloaded yet");
    return mbox::read_message_at(storage.mbox_path(record->mailbox_id), uint64_t(*record->mbox_offset),
                                 uint64_t(*record->mbox_length));
}

runtime::Task<Result<Json>> unsubscribe_from_list(const ipc::Call& call) {
    LW_CO_TRY(auto message_id, call.arg<std::string>("messageId"));
    LW_CO_TRY(auto state, call.state<AppState>());
    LW_CO_TRY(auto raw, local_message_bytes(state->storage, message_id));
    LW_CO_TRY(auto outcome, co_await unsubscribe_message(state->storage, std::move(message_id), std::move(raw)));
    co_return Json(outcome);
}

}  // namespace lw::commands::unsubscribe
